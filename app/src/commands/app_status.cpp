#include "commands/app_status.h"

#include <chrono>

#include "app/data_dir.h"
#include "base/text.h"
#include "base/utf8.h"
#include "install/engine_removal.h"
#include "login/login_item.h"
#include "policy/request_guard.h"
#include "process/engine_rows.h"
#include "speech/speech_engine.h"
#include "startup/app_config.h"
#include "voz/voz_service.h"

namespace harlowmere::app {

std::optional<std::filesystem::path> login_item_path(const base::Environment& env) {
  return platform::autostart_entry_path(env, kBundleIdentifier);
}

nlohmann::json machine_info(const StatusSources& sources) {
  const std::uint64_t memory_gb =
      platform::installed_memory_bytes(sources.memory_dir, sources.meminfo) >> 30;
  const std::string home = sources.env->get("HOME").value_or("/");
  const std::uint64_t free_gb = sources.free_disk_kib(home) >> 20;
  // A verdict says the engine can work here: enough memory and disk is no
  // use to one that cannot run on this machine at all.
  auto runs = [&](engine::EngineKind kind) {
    return engine::engine_reach(kind, sources.machine).runs_here;
  };
  using engine::EngineKind;

  return {
      {"os", platform::os_pretty_name_in(sources.os_release)},
      {"arch", sources.machine.arch},
      {"chip", platform::cpu_model_name_in(sources.cpuinfo)},
      {"appleSilicon", engine::is_apple_silicon(sources.machine)},
      {"memoryGb", memory_gb},
      {"freeDiskGb", free_gb},
      {"engineOk", runs(EngineKind::speech) && memory_gb >= 8 && free_gb >= 8},
      {"vibevoiceOk", runs(EngineKind::vibevoice) && memory_gb >= 16 && free_gb >= 8},
      {"vibevoiceMinMemoryGb", 16},
      {"phononOk", runs(EngineKind::phonon) && memory_gb >= 8 && free_gb >= 2},
      {"phononMinMemoryGb", 8},
  };
}

namespace {

// How long the status waits for the output of an engine that ended by itself.
// Its streams end with it unless a grandchild holds them; the panel asks
// again in a few seconds, so the status is not held up longer.
constexpr std::chrono::milliseconds kEndedOutputWait{250};

nlohmann::json engine_status(engine::EngineKind kind, const EngineSlot& slot,
                             const StatusSources& sources) {
  const std::uint16_t port = slot.process->port();
  const engine::EngineReach reach = engine::engine_reach(kind, sources.machine);
  nlohmann::json out = {
      {"installed", engine::installed_check(kind, slot.dirs)},
      {"run", engine::engine_run_name(engine::engine_state(*slot.process))},
      {"listening", sources.port_in_use(port)},
      {"port", port},
      {"dev", engine::is_development_copy(slot.dirs)},
      {"folder", slot.dirs.folder.string()},
      {"runsHere", reach.runs_here},
      {"last", nullptr},
      // Its removed folder is still being deleted.
      {"removing", engine::removal_under_way(slot.dirs.folder)},
  };
  if (auto failed = engine::removal_failure(slot.dirs.folder)) out["removeError"] = *failed;
  if (auto last = engine::ended_child_last_line(*slot.process, kEndedOutputWait))
    out["last"] = *last;
  if (!reach.runs_here) out["whyNot"] = reach.why_not;
  return out;
}

}  // namespace

nlohmann::json app_status(const Backend& backend, const StatusSources& sources) {
  nlohmann::json status;
  status["version"] = kVersion;
  status["site"] = backend.site;

  auto handle = backend.services.services.get();
  nlohmann::json services = {
      {"on", false}, {"port", nullptr}, {"lan", false}, {"error", nullptr}, {"base", nullptr}};
  if (handle) {
    const auto& config = *handle->state().config;
    services["on"] = true;
    services["port"] = config.port;
    services["lan"] = !core::is_local_host(config.host);
    services["base"] = "http://127.0.0.1:" + std::to_string(config.port);
  }
  if (auto error = backend.services.services_error.get(); !error.empty()) {
    services["error"] = error;
  }
  status["services"] = services;
  status["glossary"] = (core::data_dir(*sources.env) / "glossary.json").string();

  using engine::EngineKind;
  status["engine"] = engine_status(EngineKind::speech, backend.engine, sources);
  // Said apart from "not installed", so the panel can tell why a copy in the
  // folder does not count and that installing replaces it.
  if (auto other = engine::other_runtime_copy(backend.engine.dirs)) {
    status["engine"]["otherRuntime"] = *other;
  }
  status["install"] = to_json(backend.engine.install->get());
  status["voz"] = engine_status(EngineKind::voz, backend.voz, sources);
  status["voz"]["engines"] = engine::voz_engines(backend.voz.dirs);
  status["vozInstall"] = to_json(backend.voz.install->get());
  status["vibevoice"] = engine_status(EngineKind::vibevoice, backend.vibevoice, sources);
  status["vibevoiceInstall"] = to_json(backend.vibevoice.install->get());
  status["phonon"] = engine_status(EngineKind::phonon, backend.phonon, sources);
  status["phononInstall"] = to_json(backend.phonon.install->get());

  status["mac"] = machine_info(sources);
  std::error_code ec;
  const auto login_item = login_item_path(*sources.env);
  status["loginItem"] = login_item && std::filesystem::exists(*login_item, ec);
  return status;
}

}  // namespace harlowmere::app
