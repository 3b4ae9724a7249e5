#include "install/install_worker.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/utf8.h"
#include "install/install_groups.h"

namespace harlowmere::engine {

namespace fs = std::filesystem;

namespace {

// A failed emit (the application shutting down, say) never ends a worker.
void emit_quietly(const EmitFn& emit, const std::string& event, const nlohmann::json& payload) {
  if (!emit) return;
  try {
    emit(event, payload);
  } catch (const std::exception&) {
  }
}

// The workers this process started, so that quitting can wait for them: a
// worker still ending while the process exits frees the TLS library's
// per-thread state after the library's own exit handler has freed it.
struct Workers {
  struct Entry {
    std::thread thread;
    bool done = false;
  };
  std::mutex mutex;
  std::condition_variable ended;
  std::list<Entry> entries;
};

Workers& workers() {
  static auto* w = new Workers;  // never destroyed: a worker may outlive exit
  return *w;
}

// Joins the workers that have ended; the caller holds the lock.
void reap_ended_workers(Workers& w) {
  for (auto it = w.entries.begin(); it != w.entries.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = w.entries.erase(it);
  }
}

}  // namespace

Status launch_worker_thread(std::function<void()> body) {
  Workers& w = workers();
  std::lock_guard lock(w.mutex);
  reap_ended_workers(w);
  auto entry = w.entries.emplace(w.entries.end());
  try {
    // Made under the lock, so the entry's thread is set before the body can
    // mark it done.
    entry->thread = std::thread([&w, entry, body = std::move(body)] {
      body();
      std::lock_guard done_lock(w.mutex);
      entry->done = true;
      w.ended.notify_all();
    });
    return Status::success();
  } catch (const std::system_error& e) {
    w.entries.erase(entry);
    return Status::failure(e.code().message());
  }
}

bool join_install_workers(std::chrono::milliseconds bound) {
  Workers& w = workers();
  std::list<Workers::Entry> ended;
  {
    std::unique_lock lock(w.mutex);
    const bool all = w.ended.wait_for(lock, bound, [&] {
      for (const auto& e : w.entries) {
        if (!e.done) return false;
      }
      return true;
    });
    if (!all) return false;
    ended.swap(w.entries);
  }
  // Outside the lock: a thread's own exit (its thread-local cleanup) comes
  // after it marked itself done, and join waits for that too.
  for (auto& e : ended) e.thread.join();
  return true;
}

namespace {

// In the engine's folder while its install runs; left behind only when the
// install never ended.
constexpr char kInstallMark[] = "install-under-way";

// Removes everything under `dir` but the paths of `keep` (relative to
// `root`) and the folders that lead to them, when those hold any of them.
// Links are removed as links.
void remove_all_but(const fs::path& root, const fs::path& dir, const std::vector<fs::path>& keep) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const fs::path relative = path.lexically_relative(root);
    bool kept = false;
    bool leads_to_kept = false;
    for (const auto& k : keep) {
      if (relative == k) kept = true;
      auto [mine, theirs] = std::mismatch(relative.begin(), relative.end(), k.begin(), k.end());
      if (mine == relative.end() && theirs != k.end()) leads_to_kept = true;
    }
    if (kept) continue;
    std::error_code ignored;
    if (leads_to_kept && it->is_directory(ignored) && !it->is_symlink(ignored)) {
      remove_all_but(root, path, keep);
      fs::remove(path, ignored);  // only when nothing was kept in it
    } else {
      fs::remove_all(path, ignored);
    }
  }
}

// An unfinished install's leftovers (a half made environment, a partial
// download) are removed, unless the engine still counts as installed (a
// working copy the install was started over, an added Vaz + Iru model). The
// models it downloaded stay: fetching gigabytes again is what a person who
// pressed Cancel least expects, and the next install uses them.
void remove_leftovers(const InstallRow& row) {
  if (row.folder.empty() || (row.installed && row.installed())) return;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(row.folder, ec)) || row.keep.empty()) {
    fs::remove_all(row.folder, ec);
    return;
  }
  remove_all_but(row.folder, row.folder, row.keep);
  fs::remove(row.folder, ec);  // only when no model had come yet
}

// Before an install: what an interrupted one left goes first.
void clean_interrupted_install(const InstallRow& row) {
  if (row.folder.empty() || !install_was_interrupted(row.folder)) return;
  remove_leftovers(row);
}

// Marks the install as under way, once its installer has made the folder
// (the first report comes after that), so a refused install makes nothing.
// A failure is ignored: the mark only informs the next start.
void mark_install_started(const InstallRow& row) {
  std::error_code ec;
  if (row.folder.empty() || !fs::is_directory(row.folder, ec)) return;
  (void)base::write_file(row.folder / kInstallMark, "", 0644);
}

// The mark stays only when the install did not succeed and the quit cut it
// short, so that the next start tells what the user did not choose; any
// other end is told now, on the panel, and the next start agrees with it.
void mark_install_ended(const InstallRow& row, bool cut_short_by_quit) {
  if (row.folder.empty() || cut_short_by_quit) return;
  std::error_code ec;
  fs::remove(row.folder / kInstallMark, ec);
}

void log_to_stderr(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

ProgressFn make_progress_callback(InstallSlot slot, std::string event, EmitFn emit) {
  return [slot = std::move(slot), event = std::move(event),
          emit = std::move(emit)](const ProgressReport& report) {
    slot->with([&](InstallProgress& progress) {
      // What a cancelled install's tools say as they end is no progress.
      if (progress.cancelling) return;
      progress.apply(report);
      emit_quietly(emit, event, to_json(progress));
    });
  };
}

Status start_install(InstallRow row, WorkerHooks hooks) {
  const bool refused = row.slot->with([&](InstallProgress& progress) {
    if (progress.running) return true;
    progress = InstallProgress{};
    progress.running = true;
    progress.of = row.of;
    progress.message = "Starting";
    // A Cancel of the last run is over; one from now on is this run's.
    reopen_install(row.slot.get());
    return false;
  });
  if (refused) return Status::failure(std::string(kInstallAlreadyRunning));

  if (row.stop_first && row.process) stop_process(*row.process);
  if (row.process) forget_ended_child(*row.process);

  if (!hooks.launch) hooks.launch = launch_worker_thread;
  auto launch = hooks.launch;
  InstallSlot slot = row.slot;
  Status started =
      launch([row = std::move(row), hooks = std::move(hooks)] { run_install_worker(row, hooks); });
  if (started) return started;

  // The slot said "Starting"; without a worker nothing would ever end it.
  std::string sentence = "Could not start the install (" + started.error() + "). Try again.";
  slot->with([&](InstallProgress& progress) {
    progress.running = false;
    progress.done = false;
    progress.error = sentence;
  });
  return Status::failure(sentence);
}

bool install_was_interrupted(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / kInstallMark, ec);
}

InstallProgress interrupted_install_progress() {
  InstallProgress progress;
  progress.error = std::string(kInstallInterrupted);
  return progress;
}

void run_install_worker(const InstallRow& row, const WorkerHooks& hooks) {
  const InstallScope scope(row.slot.get());
  const ProgressFn report = make_progress_callback(row.slot, row.event, hooks.emit);
  clean_interrupted_install(row);
  // A copy that worked when the install began is the installer's to keep: a
  // Cancel never clears it, even when the kill caught an update halfway.
  const bool was_installed = row.installed && row.installed();
  bool marked = false;
  // Reports come on this thread, from the installer.
  const ProgressFn progress = [&](const ProgressReport& r) {
    if (!marked) mark_install_started(row);
    marked = true;
    report(r);
  };
  Status installed = row.installer ? row.installer(progress)
                                   : Status::failure("This engine cannot be installed yet.");
  // A Cancel or a quit that came after the last command had ended leaves a
  // finished install as it is. One that stopped it: whatever the installer
  // said of the commands killed under it is no fault to show.
  const bool quit = !installed && install_groups_ending();
  const bool cancelled = !installed && !quit && install_cancelled();
  if (quit) installed = Status::failure(std::string(kInstallInterrupted));
  // The user chose to stop: the engine is left as it was before, less what
  // this run began and could not finish.
  if (cancelled && marked && !was_installed) remove_leftovers(row);
  mark_install_ended(row, quit);

  // The slot stays locked across the probe, the start and the emit, so the
  // status command and a second install see the running state or the final
  // one, never "Installed" while the service is still being started.
  row.slot->with([&](InstallProgress& state) {
    state.running = false;
    state.cancelling = false;
    if (cancelled) {
      state = InstallProgress{};
    } else if (installed) {
      state.done = true;
      state.error.reset();
      state.message = "Installed";
    } else {
      state.done = false;
      // Sentences can carry outside text (an archive's entry names).
      state.error = base::utf8_lossy(installed.error());
    }
    if (installed && row.start) {
      const bool answers =
          hooks.port_answers ? hooks.port_answers(row.port) : port_in_use(row.port);
      if (!answers) {
        Status started = row.start();
        if (!started) {
          const LogFn& log = hooks.log ? hooks.log : LogFn(log_to_stderr);
          log(row.log_prefix + ": " + started.error());
        }
      }
    }
    emit_quietly(hooks.emit, row.event, to_json(state));
  });
}

Status reset_install_slot_for_remove(const InstallSlot& slot) {
  const bool running = slot->with([](InstallProgress& progress) {
    if (progress.running) return true;
    progress = InstallProgress{};
    return false;
  });
  if (running) return Status::failure(std::string(kRemoveWhileInstalling));
  return Status::success();
}

void cancel_install(const InstallSlot& slot, const std::string& event, const EmitFn& emit) {
  slot->with([&](InstallProgress& progress) {
    if (!progress.running || progress.cancelling) return;
    cancel_install_groups(slot.get());
    progress.cancelling = true;
    progress.message = std::string(kInstallCancelling);
    emit_quietly(emit, event, to_json(progress));
  });
}

WorkerHooks default_worker_hooks(EmitFn emit) {
  WorkerHooks hooks;
  hooks.emit = std::move(emit);
  hooks.log = log_to_stderr;
  hooks.launch = launch_worker_thread;
  hooks.port_answers = [](std::uint16_t port) { return port_in_use(port); };
  return hooks;
}

}  // namespace harlowmere::engine
