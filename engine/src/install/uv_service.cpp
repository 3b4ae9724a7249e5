#include "install/uv_service.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"
#include "install/installed_marker.h"
#include "install/installer_files.h"
#include "install/uv_environment.h"

#include <optional>
#include <system_error>

#include <fmt/format.h>

namespace harlowmere::engine {

namespace fs = std::filesystem;

namespace {

std::string_view embedded_bytes(const UvService& service, std::string_view name) {
  auto found = base::find_embedded(service.files, name);
  return found ? *found : std::string_view{};
}

Status put_files_in_place(const UvService& service, const UvServicePaths& paths) {
  if (auto made = make_dirs(paths.script_dir); !made) return made;
  if (auto made = make_dirs(paths.pins.parent_path()); !made) return made;
  if (auto written = base::write_file(paths.script, embedded_bytes(service, service.script));
      !written) {
    return written;
  }
  return base::write_file(paths.pins, embedded_bytes(service, service.pins));
}

}  // namespace

UvServicePaths uv_service_paths(const UvService& service, const EngineDirs& dirs) {
  UvServicePaths paths;
  if (dirs.dev_dir) {
    paths.script_dir = *dirs.dev_dir;
    paths.venv_dir = *dirs.dev_dir / service.dev_venv;
  } else {
    paths.script_dir = dirs.folder / "src";
    paths.venv_dir = dirs.folder / "venv";
  }
  paths.script = paths.script_dir / service.script;
  paths.python = paths.venv_dir / "bin" / "python";
  paths.pins = dirs.folder / "requirements" / service.pins;
  return paths;
}

bool uv_service_installed(const UvService& service, const EngineDirs& dirs) {
  UvServicePaths paths = uv_service_paths(service, dirs);
  std::error_code ec;
  bool present = fs::exists(paths.python, ec) && fs::exists(paths.script, ec);
  if (is_development_copy(dirs)) return present;
  // Pins of another version mean packages of another version: reinstall.
  auto pins = base::read_file(paths.pins);
  return pins && pins.value() == embedded_bytes(service, service.pins) &&
         installed_json_complete(dirs.folder) && present;
}

Status install_uv_service(const UvService& service, const EngineDirs& dirs, const UvSource& uv,
                          const ProgressFn& progress) {
  if (is_development_copy(dirs)) return Status::failure(service.development_copy);
  auto report = [&](std::string_view id) {
    if (progress) progress(step_started(find_step(service.steps, id)));
  };
  UvServicePaths paths = uv_service_paths(service, dirs);
  // A working copy keeps working until the install has ended: a Cancel or a
  // failure leaves it as it was.
  const bool working = uv_service_installed(service, dirs);

  if (auto made = make_dirs(dirs.folder); !made) {
    return Status::failure(
        fmt::format("Could not create {}: {}", dirs.folder.string(), made.error()));
  }
  if (!working) remove_installed_json(dirs.folder);

  report("uv");
  if (auto got = ensure_uv(dirs.folder, uv); !got) return got;

  report("files");
  if (auto placed = put_files_in_place(service, paths); !placed) return placed;

  const auto environment = uv_environment(dirs.folder, service.model_cache_variable,
                                          dirs.folder / service.model_cache_folder);
  const std::string uv_text = uv_program(dirs.folder).string();
  // uv refuses to make an environment where one is (--clear replaces it), as
  // a try that failed after this step leaves one; a working copy's is kept
  // and updated. The bytecode is written now, not at the service's first
  // start.
  const std::vector<std::pair<std::string_view, InstallCommand>> commands = {
      {"python",
       {uv_text,
        {"venv", working ? "--allow-existing" : "--clear", "--python", service.python,
         paths.venv_dir.string()},
        environment}},
      {"packages",
       {uv_text,
        {"pip", "install", "--compile-bytecode", "--python", paths.python.string(), "-r",
         paths.pins.string()},
        environment}},
      {"model",
       {paths.python.string(),
        {paths.script.string(), "--warm", "--model", service.model},
        environment}},
  };
  // What each step fetches, named when it fails and its output named nothing.
  const std::string python_subject = "Python " + service.python;
  for (const auto& [id, command] : commands) {
    std::string_view subject = id == "python"  ? std::string_view(python_subject)
                               : id == "model" ? std::string_view(service.model)
                                               : std::string_view();
    if (auto ran = run_install_step(service.steps, id, command, LineHandlerKind::error_word,
                                    progress, subject);
        !ran) {
      return ran;
    }
  }

  report("done");
  return write_installed_json(dirs.folder, service.marker);
}

Status start_uv_service(const UvService& service, EngineProcess& process, const EngineDirs& dirs,
                        const std::vector<std::string>& allowed_origins) {
  if (!uv_service_installed(service, dirs)) return Status::failure(service.not_installed);
  // A running service keeps its files as they are.
  if (engine_state(process) != EngineRun::stopped) return Status::success();
  UvServicePaths paths = uv_service_paths(service, dirs);
  // Only the script: new pins need a new install, which the installed check asks for.
  const base::EmbeddedFile script[] = {{service.script, embedded_bytes(service, service.script)}};
  auto failures = refresh_embedded_files(dirs, paths.script_dir, script, true);
  if (!failures.empty()) return Status::failure(failures.front().error);

  EngineCommand command;
  command.program = paths.python.string();
  command.arguments = {paths.script.string(), "--port", std::to_string(process.port()), "--model",
                       service.model};
  command.working_dir = paths.script_dir;
  command.environment = {
      {service.model_cache_variable, (dirs.folder / service.model_cache_folder).string()}};
  for (const auto& variable : service.start_environment) command.environment.push_back(variable);
  command.environment.emplace_back("PYTHONUNBUFFERED", "1");
  command.environment.emplace_back("PATH", std::string(kEngineChildPath));
  // The service refuses web pages whose origin is not on this list.
  command.environment.emplace_back("ALLOWED_ORIGINS", base::join(allowed_origins, ","));
  return spawn_engine(process, std::move(command), std::string(kHttpServiceReadyMarker));
}

}  // namespace harlowmere::engine
