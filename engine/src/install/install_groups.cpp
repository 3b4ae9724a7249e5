#include "install/install_groups.h"

#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace harlowmere::engine {

namespace {

struct Groups {
  std::mutex mutex;
  std::condition_variable forgotten;
  // Each leader with the install it belongs to (nullptr: none).
  std::map<pid_t, const void*> leaders;
  std::set<const void*> cancelled;
  bool ending = false;
};

thread_local const void* current_install = nullptr;

// Never destroyed: worker threads may still forget their group while the
// process exits.
Groups& groups() {
  static auto* all = new Groups;
  return *all;
}

}  // namespace

InstallScope::InstallScope(const void* install) : previous_(current_install) {
  current_install = install;
}

InstallScope::~InstallScope() { current_install = previous_; }

base::Result<pid_t> spawn_install_group(const std::function<base::Result<pid_t>()>& spawn) {
  Groups& g = groups();
  std::lock_guard lock(g.mutex);
  if (g.ending) return base::Result<pid_t>::failure("the application is quitting");
  if (current_install && g.cancelled.contains(current_install)) {
    return base::Result<pid_t>::failure("the install was cancelled");
  }
  auto pid = spawn();
  if (pid) g.leaders.emplace(pid.value(), current_install);
  return pid;
}

bool forget_install_group(pid_t leader) {
  Groups& g = groups();
  std::lock_guard lock(g.mutex);
  const auto found = g.leaders.find(leader);
  const bool cancelled =
      found != g.leaders.end() && found->second && g.cancelled.contains(found->second);
  if (found != g.leaders.end()) g.leaders.erase(found);
  g.forgotten.notify_all();
  return g.ending || cancelled;
}

void cancel_install_groups(const void* install) {
  if (!install) return;
  Groups& g = groups();
  std::lock_guard lock(g.mutex);
  g.cancelled.insert(install);
  for (const auto& [leader, owner] : g.leaders) {
    if (owner == install) ::kill(-leader, SIGKILL);
  }
}

void reopen_install(const void* install) {
  Groups& g = groups();
  std::lock_guard lock(g.mutex);
  g.cancelled.erase(install);
}

bool install_cancelled() {
  if (!current_install) return false;
  Groups& g = groups();
  std::lock_guard lock(g.mutex);
  return g.cancelled.contains(current_install);
}

bool install_groups_ending() {
  Groups& g = groups();
  std::lock_guard lock(g.mutex);
  return g.ending;
}

bool end_install_groups(std::chrono::milliseconds bound) {
  Groups& g = groups();
  std::unique_lock lock(g.mutex);
  g.ending = true;
  // A leader is forgotten before it is reaped, so every pid here still names
  // its own group and the signal reaches no one else.
  for (const auto& entry : g.leaders) ::kill(-entry.first, SIGKILL);
  return g.forgotten.wait_for(lock, bound, [&] { return g.leaders.empty(); });
}

}  // namespace harlowmere::engine
