#include "install/install_groups.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace harlowmere::engine {

namespace {

struct Groups {
  std::mutex mutex;
  std::condition_variable forgotten;
  std::set<pid_t> leaders;
  bool ending = false;
};

// Never destroyed: worker threads may still forget their group while the
// process exits.
Groups& groups() {
  static auto* all = new Groups;
  return *all;
}

}  // namespace

base::Result<pid_t> spawn_install_group(const std::function<base::Result<pid_t>()>& spawn) {
  Groups& g = groups();
  std::lock_guard lock(g.mutex);
  if (g.ending) return base::Result<pid_t>::failure("the application is quitting");
  auto pid = spawn();
  if (pid) g.leaders.insert(pid.value());
  return pid;
}

bool forget_install_group(pid_t leader) {
  Groups& g = groups();
  std::lock_guard lock(g.mutex);
  g.leaders.erase(leader);
  g.forgotten.notify_all();
  return g.ending;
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
  for (pid_t leader : g.leaders) ::kill(-leader, SIGKILL);
  return g.forgotten.wait_for(lock, bound, [&] { return g.leaders.empty(); });
}

}  // namespace harlowmere::engine
