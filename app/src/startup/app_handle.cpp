/*
 * Finds the running executable through /proc/self/exe, and forwards shell events under a mutex, so
 * emit and close never overlap and emits after close are dropped.
 */
#include "startup/app_handle.h"

#include <system_error>

namespace harlowmere::app {

base::Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Result<std::filesystem::path>::failure(ec.message());
  return path;
}

void ShellEvents::emit(const std::string& event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  if (shell_) shell_->emit(event, payload);
}

void ShellEvents::close() {
  std::lock_guard lock(mutex_);
  shell_ = nullptr;
}

}  // namespace harlowmere::app
