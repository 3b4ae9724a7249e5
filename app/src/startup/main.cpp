// harlowmere: the desktop shell. Builds the shared state, hands the window
// shell its handlers and runs its loop on the main thread until quit. The
// steps are in program.h.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/data_dir.h"
#include "startup/desktop_action.h"
#include "startup/program.h"

int main(int argc, char** argv) {
  using namespace harlowmere;
  // Refused before anything starts: a launcher or script passing something
  // else learns what is accepted.
  const auto parsed = app::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.error().c_str());
    return 2;
  }
  const sigset_t stop_signals = app::block_stop_signals();
  const auto& env = base::Environment::process();
  const std::filesystem::path data_folder = core::data_dir(env);
  // Nothing to quit: decided before anything is made, the data folder and
  // its lock included.
  if (parsed.value() == app::DesktopAction::quit && !app::copy_may_run_on(data_folder)) {
    std::fprintf(stderr, "Harlowmere Local is not running, so there is nothing to quit.\n");
    return 0;
  }
  app::Program program{.action = parsed.value(),
                       .env = env,
                       .data_folder = data_folder,
                       .context = app::context_on_large_stack()};
  if (auto code = app::open_window_shell(program)) return *code;
  if (auto code = app::claim_instance(program)) return *code;
  app::install_launcher_entry(program);
  app::start_services(program);
  const int code = app::run_until_quit(program, stop_signals);
  app::shut_down(program);
  return code;
}
