#include <future>
#include <utility>

#include "shell/gtk/gtk_shell_impl.h"

namespace harlowmere::platform {

namespace {

gboolean quit_loop(gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  if (impl->loop) g_main_loop_quit(impl->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

gboolean GtkShell::Impl::drain(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(impl->mutex);
    tasks.swap(impl->queue);
    impl->wake_pending = false;
  }
  for (auto& task : tasks) task();
  return G_SOURCE_REMOVE;
}

void GtkShell::Impl::post(std::function<void()> task) {
  std::lock_guard lock(mutex);
  if (ended) return;
  queue.push_back(std::move(task));
  if (!wake_pending) {
    wake_pending = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
  }
}

Status GtkShell::Impl::on_main(std::function<Status()> fn) {
  bool direct;
  {
    std::lock_guard lock(mutex);
    if (ended) return gtk::shell_stopped();
    // Before run() the building thread is the only one using the shell.
    direct = !running || std::this_thread::get_id() == main_thread;
  }
  if (direct) return fn();
  auto task = std::make_shared<std::packaged_task<Status()>>(std::move(fn));
  auto result = task->get_future();
  // The posted task is its only owner: when a post after the loop drops
  // it, the promise breaks and the wait below ends.
  post([task = std::move(task)] { (*task)(); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return gtk::shell_stopped();
  }
}

void GtkShell::Impl::exit(int code) {
  {
    std::lock_guard lock(mutex);
    if (exit_code) return;
    exit_code = code;
    if (ended) return;
  }
  // Through the loop, so a request made before the loop runs still ends it.
  g_idle_add_full(G_PRIORITY_HIGH, quit_loop, this, nullptr);
}

gboolean GtkShell::Impl::on_stop_signal(gpointer data) {
  static_cast<Impl*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace harlowmere::platform
