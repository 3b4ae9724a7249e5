/*
 * Installs and starts the speech engine. speech_paths places the scripts and the two Python
 * environments either in a development copy's own folder or under the engine folder.
 * install_speech_engine writes the embedded scripts and requirement pins, makes both environments
 * with uv, installs the pins, downloads both models, and writes installed.json last.
 * engine_installed and other_runtime_copy read that marker to tell a working copy from one made
 * for another runtime, which an install deletes before anything else. start_speech_engine
 * refreshes a normal copy's scripts and spawns parakeet_server.py under the words Python, with
 * Hugging Face kept offline.
 */
#include "speech/speech_engine.h"
#include "base/files.h"
#include "base/text.h"
#include "install/installed_marker.h"
#include "install/installer_files.h"
#include "install/uv_environment.h"

#include <array>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace harlowmere::engine {

namespace fs = std::filesystem;

namespace {

// The scripts in the order they are written; engine_script_files sizes its array from this.
constexpr std::array<std::string_view, 5> kScriptNames = {"parakeet_server.py", "diar_worker.py",
                                                          "file_api.py", "glossary_service.py",
                                                          "speech_model.py"};

// A name missing from the embedded set gives an empty view, which is then written as an empty
// file.
std::string_view embedded_bytes(std::string_view name) {
  auto found = base::find_embedded(embedded::speech_scripts(), name);
  return found ? *found : std::string_view{};
}

// The pins are written here, and pip's -r reads them from here.
fs::path requirements_dir(const EngineDirs& dirs) { return dirs.folder / "requirements"; }

// Every uv command and both model downloads share HF_HOME inside the engine folder, which is the
// folder start_speech_engine points the server at.
std::vector<std::pair<std::string, std::string>> uv_env(const EngineDirs& dirs) {
  return uv_environment(dirs.folder, "HF_HOME", dirs.folder / "huggingface");
}

base::Status put_files_in_place(const EngineDirs& dirs, const SpeechPaths& paths,
                                const SpeechRuntime& runtime) {
  if (auto made = make_dirs(paths.speech_src_dir); !made) return made;
  if (auto made = make_dirs(requirements_dir(dirs)); !made) return made;
  if (auto written = write_embedded_files(paths.speech_src_dir, engine_script_files()); !written) {
    return written;
  }
  // Only this runtime's two pin files are written.
  for (std::string_view pin : {runtime.words_pins, runtime.speaker_pins}) {
    if (auto written = base::write_file(requirements_dir(dirs) / pin, embedded_bytes(pin));
        !written) {
      return written;
    }
  }
  // The server finds the speaker Python as .venv beside itself in both layouts.
  fs::path link = paths.speech_src_dir / ".venv";
  std::error_code ignored;
  // Any old link is removed first because creating a symlink fails where a file already exists. A
  // failed removal is ignored here and shows up as the creation's error.
  fs::remove(link, ignored);
  std::error_code ec;
  // In a normal copy this makes src/.venv point at venv-diar.
  fs::create_directory_symlink(paths.speaker_venv_dir, link, ec);
  if (ec) return base::Status::failure(ec.message());
  return base::Status::success();
}

// The runtime installed.json records: a marker without one was written by
// the MLX installer, before runtimes were recorded. Nothing when there is no
// marker or its runtime is not text.
std::optional<std::string> marked_runtime(const EngineDirs& dirs) {
  // No marker, or a runtime that is not a string, gives nothing. A marker without a "runtime" key
  // gives the Apple silicon runtime's id.
  auto marker = read_installed_json(dirs.folder);
  if (!marker) return std::nullopt;
  auto it = marker->find("runtime");
  if (it == marker->end()) return std::string(speech_runtime(SpeechPlatform::apple_silicon).id);
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Whether installed.json records the runtime of `platform`.
bool marks_runtime(const EngineDirs& dirs, SpeechPlatform platform) {
  // An empty optional never equals an id, so a missing marker or a runtime that is not text counts
  // as not marked.
  return marked_runtime(dirs) == speech_runtime(platform).id;
}

}  // namespace

// A development copy uses its own folder, .venv-parakeet and .venv inside it. A normal copy uses
// src, venv-parakeet and venv-diar under dirs.folder.
SpeechPaths speech_paths(const EngineDirs& dirs) {
  SpeechPaths paths;
  if (dirs.dev_dir) {
    paths.speech_src_dir = *dirs.dev_dir;
    paths.words_venv_dir = *dirs.dev_dir / ".venv-parakeet";
    paths.speaker_venv_dir = *dirs.dev_dir / ".venv";
  } else {
    paths.speech_src_dir = dirs.folder / "src";
    paths.words_venv_dir = dirs.folder / "venv-parakeet";
    paths.speaker_venv_dir = dirs.folder / "venv-diar";
  }
  paths.words_python = paths.words_venv_dir / "bin" / "python";
  paths.speaker_python = paths.speaker_venv_dir / "bin" / "python";
  return paths;
}

const StepTable& speech_install_steps() {
  // Built once, on the first call, from this_speech_platform(), so the labels of the
  // speaker-packages and words-model steps are this computer's runtime's.
  static const StepTable table = [] {
    const SpeechRuntime& runtime = speech_runtime(this_speech_platform());
    return StepTable{
        {"uv", "Getting the installer (uv)"},
        {"files", "Putting the engine's files in place"},
        {"python-words", "Making the Python for the words (this downloads Python)"},
        {"packages-words", "Installing the packages for the words"},
        {"python-speakers", "Making the Python for the speaker labels"},
        {"packages-speakers", std::string(runtime.speaker_packages_step)},
        {"model-speakers", "Downloading the speaker model (about 500 MB)"},
        {"model-words", std::string(runtime.words_model_step)},
        {"done", "Finishing"},
    };
  }();
  return table;
}

std::span<const base::EmbeddedFile> engine_script_files() {
  // Built once; each entry pairs a script name with the embedded bytes it is written from.
  static const std::array<base::EmbeddedFile, kScriptNames.size()> files = [] {
    std::array<base::EmbeddedFile, kScriptNames.size()> out{};
    for (std::size_t i = 0; i < kScriptNames.size(); ++i) {
      out[i] = {kScriptNames[i], embedded_bytes(kScriptNames[i])};
    }
    return out;
  }();
  return files;
}

bool engine_installed(const EngineDirs& dirs, SpeechPlatform platform) {
  SpeechPaths paths = speech_paths(dirs);
  std::error_code ec;
  // A development copy counts as installed as soon as its words Python exists; no marker is
  // consulted.
  if (is_development_copy(dirs)) return fs::exists(paths.words_python, ec);
  // Checked in order: complete marker, matching runtime, words Python, then the server script.
  return installed_json_complete(dirs.folder) && marks_runtime(dirs, platform) &&
         fs::exists(paths.words_python, ec) &&
         fs::exists(paths.speech_src_dir / "parakeet_server.py", ec);
}

std::optional<std::string> other_runtime_copy(const EngineDirs& dirs, SpeechPlatform platform) {
  if (is_development_copy(dirs) || !installed_json_complete(dirs.folder)) return std::nullopt;
  auto runtime = marked_runtime(dirs);
  // A marker that records this platform's runtime, or one whose runtime cannot be read, means no
  // other copy.
  if (!runtime || *runtime == speech_runtime(platform).id) return std::nullopt;
  return runtime;
}

base::Status install_speech_engine(const EngineDirs& dirs, const UvSource& uv,
                                   const ProgressFn& progress, SpeechPlatform platform) {
  // Installing would replace the development copy's speaker environment link
  // and write into a folder that belongs to its developer.
  if (is_development_copy(dirs)) return base::Status::failure(std::string(kSpeechDevelopmentCopy));
  const StepTable& table = speech_install_steps();
  auto report = [&](std::string_view id) { progress(step_started(find_step(table, id))); };
  SpeechPaths paths = speech_paths(dirs);
  const SpeechRuntime& runtime = speech_runtime(platform);

  // Nothing of a copy for another kind of computer runs here, its uv and
  // Pythons included, and its models are not this runtime's.
  if (other_runtime_copy(dirs, platform)) {
    std::error_code ec;
    fs::remove_all(dirs.folder, ec);
    if (ec) {
      return base::Status::failure(
          fmt::format("Could not remove the copy in {} made for another kind of computer ({}). "
                      "Delete that folder, then install again.",
                      dirs.folder.string(), ec.message()));
    }
  }
  // Judged after any removal, so a replaced copy counts as not working.
  const bool working = engine_installed(dirs, platform);
  if (auto made = make_dirs(dirs.folder); !made) {
    return base::Status::failure(
        fmt::format("Could not create {}: {}", dirs.folder.string(), made.error()));
  }
  // A copy that is not working loses its marker, so engine_installed stays false until the final
  // write. A working copy keeps its marker throughout.
  if (!working) remove_installed_json(dirs.folder);

  report("uv");
  if (auto got = ensure_uv(dirs.folder, uv); !got) return got;

  report("files");
  if (auto placed = put_files_in_place(dirs, paths, runtime); !placed) return placed;

  const std::string uv_program_text = uv_program(dirs.folder).string();
  const std::string python(kSpeechPythonRequest);
  // uv refuses to make an environment where one is: a try that failed
  // halfway left one, which --clear replaces. A working copy's are kept and
  // updated, so that it works until the install has ended.
  const std::string existing = working ? "--allow-existing" : "--clear";
  auto venv = [&](const fs::path& dir) -> std::vector<std::string> {
    return {"venv", existing, "--python", python, dir.string()};
  };
  // Compiled now, the speaker worker's imports take seconds, not a minute, at
  // its first start.
  auto pip = [&](const fs::path& interpreter, std::string_view pins) -> std::vector<std::string> {
    return {"pip",
            "install",
            "--compile-bytecode",
            "--python",
            interpreter.string(),
            "-r",
            (requirements_dir(dirs) / pins).string()};
  };
  // These run in this order after the files are in place, and the first step that fails ends the
  // install without writing the marker.
  const std::vector<std::pair<std::string_view, InstallCommand>> commands = {
      {"python-words", {uv_program_text, venv(paths.words_venv_dir), uv_env(dirs)}},
      {"packages-words",
       {uv_program_text, pip(paths.words_python, runtime.words_pins), uv_env(dirs)}},
      {"python-speakers", {uv_program_text, venv(paths.speaker_venv_dir), uv_env(dirs)}},
      {"packages-speakers",
       {uv_program_text, pip(paths.speaker_python, runtime.speaker_pins), uv_env(dirs)}},
      {"model-speakers",
       {paths.speaker_python.string(),
        {"-c",
         fmt::format("from huggingface_hub import snapshot_download; snapshot_download('{}'); "
                     "print('speaker model ready')",
                     kSpeechSpeakerModel)},
        uv_env(dirs)}},
      {"model-words",
       {paths.words_python.string(), {"-c", std::string(runtime.words_fetch)}, uv_env(dirs)}},
  };
  // What each step fetches, named when it fails and its output named nothing.
  const std::string python_subject = "Python " + std::string(kSpeechPython);
  // Only the two Python steps and the two model steps name what they fetch; the package steps name
  // nothing.
  auto subject = [&](std::string_view id) -> std::string_view {
    if (id == "python-words" || id == "python-speakers") return python_subject;
    if (id == "model-speakers") return kSpeechSpeakerModel;
    if (id == "model-words") return runtime.words_model;
    return {};
  };
  for (const auto& [id, command] : commands) {
    if (auto ran =
            run_install_step(table, id, command, LineHandlerKind::plain, progress, subject(id));
        !ran) {
      return ran;
    }
  }

  report("done");
  // The marker is written only after every step has succeeded; its runtime id is what
  // marks_runtime and other_runtime_copy compare.
  return write_installed_json(dirs.folder, {{"python", kSpeechPython},
                                            {"runtime", runtime.id},
                                            {"speakers", kSpeechSpeakerModel},
                                            {"uv", kSpeechUvVersion},
                                            {"words", runtime.words_model}});
}

base::Status start_speech_engine(EngineProcess& process, const EngineDirs& dirs,
                                 const fs::path& glossary_file,
                                 const std::vector<std::string>& allowed_origins) {
  // A process that is starting or already running is left alone and counts as success.
  if (engine_state(process) != EngineRun::stopped) return base::Status::success();
  if (!engine_installed(dirs)) return base::Status::failure(std::string(kSpeechNotInstalled));
  SpeechPaths paths = speech_paths(dirs);
  // Scripts that cannot be refreshed are reported on stderr, and the start goes ahead with
  // whatever files are in place.
  for (const auto& failure :
       refresh_embedded_files(dirs, paths.speech_src_dir, engine_script_files(), false)) {
    std::fputs(fmt::format("speech engine: could not update {}: {}\n", failure.path.string(),
                           failure.error)
                   .c_str(),
               stderr);
  }
  EngineCommand command;
  command.program = paths.words_python.string();
  command.arguments = {(paths.speech_src_dir / "parakeet_server.py").string(), "--port",
                       std::to_string(process.port())};
  command.working_dir = paths.speech_src_dir;
  // HF_HUB_OFFLINE keeps the server to the models already in HF_HOME, which the install filled.
  // PYTHONUNBUFFERED makes each printed line arrive at once, including the ready marker that
  // spawn_engine is given to wait for.
  command.environment = {
      {"PATH", std::string(kEngineChildPath)},
      {"GLOSSARY_FILE", glossary_file.string()},
      {"HF_HOME", (dirs.folder / "huggingface").string()},
      {"HF_HUB_OFFLINE", "1"},
      {"PYTHONUNBUFFERED", "1"},
      // The engine refuses web pages whose origin is not on this list.
      {"ALLOWED_ORIGINS", base::join(allowed_origins, ",")},
  };
  return spawn_engine(process, std::move(command), std::string(kSpeechReadyMarker));
}

}  // namespace harlowmere::engine
