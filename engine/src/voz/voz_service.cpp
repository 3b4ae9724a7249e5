#include "voz/voz_service.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "install/build_settings.h"
#include "install/installed_marker.h"
#include "install/installer_files.h"
#include "install/tar_reader.h"
#include "install/uv_service.h"
#include "system/child_process.h"

namespace harlowmere::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServerScript = "voz_server.mjs";
constexpr std::string_view kLockFile = "package-lock.json";
// Rewritten at every start; the package files change only with an install.
constexpr std::string_view kCodeFiles[] = {"voz_server.mjs", "granite-ctc.js", "granite-words.js"};

struct KnownEngine {
  std::string_view name;
  std::string_view size_label;
};
constexpr KnownEngine kKnownEngines[] = {
    {"voz", "Vaz + Iru about 450 MB"},
    {"granite", "Granite about 320 MB"},
};

std::string_view voz_file_bytes(std::string_view name) {
  auto found = base::find_embedded(embedded::voz_scripts(), name);
  return found ? *found : std::string_view{};
}

bool is_there(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

const KnownEngine* known_engine(std::string_view name) {
  for (const auto& engine : kKnownEngines) {
    if (engine.name == name) return &engine;
  }
  return nullptr;
}

bool node_complete(const fs::path& node_dir) {
  return is_there(node_dir / "bin" / "node") &&
         is_there(node_dir / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js");
}

Status system_error(int err) { return Status::failure(platform::system_error_text(err)); }

// Removes what stands at `target` (but not a folder, which an entry for a
// folder reuses and any other entry fails on).
void clear_target(const fs::path& target) {
  std::error_code ec;
  auto status = fs::symlink_status(target, ec);
  if (!ec && fs::exists(status) && !fs::is_directory(status)) fs::remove(target, ec);
}

// Writes one file entry's contents to `target` (never through a link there)
// with the entry's mode bits.
Status write_entry_file(const fs::path& target, const TarDataFn& data, unsigned mode) {
  clear_target(target);
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return system_error(errno);
  base::UniqueFd file(fd);
  Status copied = data([&](std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(file.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_error(errno);
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return Status::success();
  });
  if (!copied) return copied;
  if (::fchmod(file.get(), static_cast<mode_t>(mode & 07777)) != 0) return system_error(errno);
  return Status::success();
}

// An entry's path inside the runtime's folder: the archive path without its
// top folder, "/"-joined; empty when nothing remains or a component is "..".
std::string runtime_path(std::string_view archive_path) {
  auto parts = path_components(archive_path);
  std::string rest;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] == "..") return {};
    if (!rest.empty()) rest += '/';
    rest += parts[i];
  }
  return rest;
}

// Every symbolic link the archive makes, by its path inside the runtime's
// folder, found before anything is written. A link that a later entry, or
// another link's target, would pass through is what lets a chain of links,
// each harmless alone, lead out; knowing all of them up front, whatever
// their order, no path is ever resolved through one.
using LinkPaths = std::set<std::string, std::less<>>;

// Whether a folder on the way to `rest` (not `rest` itself) is one of the
// archive's links.
bool passes_through_link(std::string_view rest, const LinkPaths& links) {
  for (auto slash = rest.find('/'); slash != std::string_view::npos;
       slash = rest.find('/', slash + 1)) {
    if (links.contains(rest.substr(0, slash))) return true;
  }
  return false;
}

// Whether a link at `rest` pointing at `target` stays inside the runtime's
// folder when read step by step from the link's folder without passing
// through another link on the way; the last step may name a link, which is
// held to the same rule itself.
bool link_stays_inside(std::string_view rest, std::string_view target, const LinkPaths& links) {
  if (target.empty() || target.front() == '/') return false;
  auto here = path_components(rest);
  here.pop_back();
  auto steps = path_components(target);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == "..") {
      if (here.empty()) return false;
      here.pop_back();
      continue;
    }
    here.push_back(steps[i]);
    if (i + 1 < steps.size()) {
      std::string so_far;
      for (auto part : here) {
        if (!so_far.empty()) so_far += '/';
        so_far += part;
      }
      if (links.contains(so_far)) return false;
    }
  }
  return true;
}

// Writes one archive entry into `top` (the temporary runtime folder), by the
// rules of ensure_node. Gives the entry's path inside `top` for messages.
struct UnpackOutcome {
  bool written_or_skipped = true;
  std::string path;
  std::string error;
};

UnpackOutcome unpack_entry(const fs::path& top, const TarEntry& entry, const TarDataFn& data,
                           const LinkPaths& links) {
  UnpackOutcome out;
  const std::string rest = runtime_path(entry.path);
  // The top folder itself, nothing left, a ".." or a path through a link.
  if (rest.empty() || passes_through_link(rest, links)) return out;
  out.path = rest;
  const fs::path target = top / rest;
  auto fail = [&](std::string error) {
    out.written_or_skipped = false;
    out.error = std::move(error);
    return out;
  };
  if (auto made = make_dirs(target.parent_path()); !made) return fail(made.error());
  switch (entry.kind) {
    case TarEntry::Kind::directory: {
      if (links.contains(rest)) return out;
      if (auto made = make_dirs(target); !made) return fail(made.error());
      if (::chmod(target.c_str(), static_cast<mode_t>((entry.mode & 07777) | 0700)) != 0) {
        return fail(platform::system_error_text(errno));
      }
      return out;
    }
    case TarEntry::Kind::file: {
      if (auto written = write_entry_file(target, data, entry.mode); !written) {
        return fail(written.error());
      }
      return out;
    }
    case TarEntry::Kind::symlink: {
      // No link may lead out of the runtime's folder, alone or through others.
      if (!link_stays_inside(rest, entry.link, links)) return out;
      clear_target(target);
      if (::symlink(entry.link.c_str(), target.c_str()) != 0)
        return fail(platform::system_error_text(errno));
      return out;
    }
    case TarEntry::Kind::hardlink: {
      // A hard link to a symbolic link would read its target from elsewhere.
      const std::string source = runtime_path(entry.link);
      if (source.empty() || links.contains(source) || passes_through_link(source, links)) {
        return out;
      }
      clear_target(target);
      if (::link((top / source).c_str(), target.c_str()) != 0) {
        return fail(platform::system_error_text(errno));
      }
      return out;
    }
    case TarEntry::Kind::other:
      return out;
  }
  return out;
}

// An own temporary folder beside `node_dir`, removed when the unpacking
// fails or after it was renamed into place (then there is nothing left).
class StagingFolder {
 public:
  static Result<StagingFolder> make(const fs::path& beside) {
    std::string pattern = (beside.parent_path() / ("." + beside.filename().string() + "-XXXXXX"));
    if (::mkdtemp(pattern.data()) == nullptr) {
      return Result<StagingFolder>::failure(platform::system_error_text(errno));
    }
    return StagingFolder(pattern);
  }
  StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace

NodeSource default_node_source() { return {build::kNodeArchiveUrl, build::kNodeArchiveSha256}; }

const StepTable& voz_install_steps() {
  static const StepTable steps = {
      {"node", "Getting Node (about 50 MB)"},
      {"files", "Putting the service's files in place"},
      {"packages", "Installing the packages (about 550 MB)"},
      {"models", "Downloading the models ({})"},
      {"done", "Finishing"},
  };
  return steps;
}

fs::path voz_node_dir(const EngineDirs& dirs) { return dirs.folder / "node"; }
fs::path voz_node_program(const EngineDirs& dirs) { return voz_node_dir(dirs) / "bin" / "node"; }
fs::path voz_npm_cli(const EngineDirs& dirs) {
  return voz_node_dir(dirs) / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
}
fs::path voz_app_dir(const EngineDirs& dirs) {
  return dirs.dev_dir ? *dirs.dev_dir : dirs.folder / "app";
}

bool voz_installed(const EngineDirs& dirs) {
  const fs::path app = voz_app_dir(dirs);
  bool present = is_there(app / std::string(kServerScript)) &&
                 is_there(app / "node_modules" / "@desert-ant-labs" / "voz");
  if (!present || is_development_copy(dirs)) return present;
  // Another lock file means other packages: this version needs a new install.
  auto lock = base::read_file(app / std::string(kLockFile));
  return lock && lock.value() == voz_file_bytes(kLockFile) &&
         installed_json_complete(dirs.folder) && is_there(voz_node_program(dirs));
}

std::vector<std::string> voz_engines(const EngineDirs& dirs) {
  if (!voz_installed(dirs)) return {};
  if (is_development_copy(dirs)) return {"voz", "granite"};
  auto marker = read_installed_json(dirs.folder);
  if (!marker || !marker->contains("engines") || !(*marker)["engines"].is_array()) {
    return {"voz"};  // written before Granite existed
  }
  std::vector<std::string> out;
  for (const auto& item : (*marker)["engines"]) {
    if (item.is_string() && known_engine(item.get<std::string>())) {
      out.push_back(item.get<std::string>());
    }
  }
  return out;
}

Status ensure_node(const EngineDirs& dirs, const NodeSource& node, const DownloadLimits& limits) {
  const fs::path node_dir = voz_node_dir(dirs);
  // A runtime half unpacked by an older version lacks npm: fetch it again.
  if (node_complete(node_dir)) return Status::success();
  if (!base::is_sha256_hex(node.sha256)) {
    return Status::failure(fmt::format(
        "This build of the application knows no checksum for the Node download ({}), so Node was "
        "not downloaded. Use a build made with the published SHA-256 of that file.",
        node.url));
  }
  DownloadTrouble trouble = DownloadTrouble::other;
  auto body = download_to_file(node.url, dirs.folder.parent_path(), limits, &trouble);
  if (!body) {
    return Status::failure(download_failure_sentence("Node", node.url, trouble, body.error()));
  }
  const std::string& digest = body.value().sha256;
  if (digest != node.sha256) {
    return Status::failure(fmt::format(
        "The downloaded Node does not match its checksum (got {}). Nothing was installed.",
        digest));
  }
  const int archive = body.value().file.get();
  auto unreadable = [](const std::string& why) {
    return Status::failure(fmt::format(
        "The downloaded Node archive could not be read ({}). Nothing was installed.", why));
  };

  LinkPaths links;
  auto scanned =
      read_tar_archive(archive, limits.unpack, [&](const TarEntry& entry, const TarDataFn&) {
        if (entry.kind == TarEntry::Kind::symlink) {
          if (std::string rest = runtime_path(entry.path); !rest.empty()) links.insert(rest);
        }
        return true;
      });
  if (!scanned) return unreadable(scanned.error());

  if (auto made = make_dirs(dirs.folder); !made) return made;
  auto staging = StagingFolder::make(node_dir);
  if (!staging) return Status::failure(staging.error());
  const fs::path top = staging.value().path();
  std::optional<std::string> unpack_error;
  auto read =
      read_tar_archive(archive, limits.unpack, [&](const TarEntry& entry, const TarDataFn& data) {
        UnpackOutcome outcome = unpack_entry(top, entry, data, links);
        if (outcome.written_or_skipped) return true;
        unpack_error = fmt::format("Could not unpack Node ({}): {}", base::utf8_lossy(outcome.path),
                                   outcome.error);
        return false;
      });
  if (unpack_error) return Status::failure(*unpack_error);
  if (!read) return unreadable(read.error());
  if (!node_complete(top)) return Status::failure(std::string(kNodeArchiveIncomplete));

  std::error_code ec;
  fs::remove_all(node_dir, ec);
  if (::rename(top.c_str(), node_dir.c_str()) != 0) return system_error(errno);
  return Status::success();
}

Status install_voz_service(const EngineDirs& dirs, const NodeSource& node,
                           const std::vector<std::string>& names, const ProgressFn& progress,
                           const DownloadLimits& limits) {
  if (is_development_copy(dirs)) return Status::failure(std::string(kVozDevelopmentCopy));
  bool names_known = !names.empty();
  for (const auto& name : names) names_known = names_known && known_engine(name);
  if (!names_known) {
    std::vector<std::string> known;
    for (const auto& engine : kKnownEngines) known.emplace_back(engine.name);
    return Status::failure(fmt::format("Choose what to install: {}.", base::join(known, " or ")));
  }
  const std::vector<std::string> before = voz_engines(dirs);

  if (auto made = make_dirs(dirs.folder); !made) {
    return Status::failure(
        fmt::format("Could not create {}: {}", dirs.folder.string(), made.error()));
  }
  if (before.empty()) remove_installed_json(dirs.folder);

  // The models label names the chosen engines' sizes, each once.
  std::vector<std::string> sizes;
  for (const auto& name : names) {
    std::string label(known_engine(name)->size_label);
    if (std::find(sizes.begin(), sizes.end(), label) == sizes.end()) sizes.push_back(label);
  }
  StepTable steps = voz_install_steps();
  for (auto& row : steps) {
    if (row.id == "models")
      row.label = fmt::format(fmt::runtime(row.label), base::join(sizes, ", "));
  }
  auto report = [&](std::string_view id) {
    if (progress) progress(step_started(find_step(steps, id)));
  };

  report("node");
  if (auto got = ensure_node(dirs, node, limits); !got) return got;

  report("files");
  const fs::path app = voz_app_dir(dirs);
  const fs::path data = dirs.folder / "data";
  if (auto made = make_dirs(app); !made) return made;
  if (auto made = make_dirs(data); !made) return made;
  if (auto written = write_embedded_files(app, embedded::voz_scripts()); !written) return written;

  const std::vector<std::pair<std::string, std::string>> environment = {
      {"PATH", (voz_node_dir(dirs) / "bin").string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
      {"npm_config_cache", (dirs.folder / "npm-cache").string()},
      {"npm_config_update_notifier", "false"},
      // onnxruntime-node's install script would fetch a CUDA build from a
      // host outside the npm registry; its CPU build comes in the package.
      {"npm_config_onnxruntime_node_install", "skip"},
      {"DAL_CACHE_ROOT", (data / "models").string()},
  };
  const std::string program = voz_node_program(dirs).string();
  std::vector<std::pair<std::string_view, InstallCommand>> jobs;
  // Adding an engine keeps the packages that are there.
  if (before.empty()) {
    jobs.push_back({"packages",
                    {program,
                     {voz_npm_cli(dirs).string(), "ci", "--omit=dev", "--no-audit", "--no-fund",
                      "--prefix", app.string()},
                     environment}});
  }
  jobs.push_back({"models",
                  {program,
                   {(app / std::string(kServerScript)).string(), "--warm", base::join(names, ","),
                    "--data", data.string()},
                   environment}});
  for (const auto& [id, command] : jobs) {
    if (auto ran = run_install_step(steps, id, command, LineHandlerKind::npm, progress); !ran) {
      return ran;
    }
  }

  report("done");
  std::vector<std::string> engines = before;
  for (const auto& name : names) {
    if (std::find(engines.begin(), engines.end(), name) == engines.end()) engines.push_back(name);
  }
  return write_installed_json(
      dirs.folder, {{"duv", "4.2.0"}, {"engines", engines}, {"node", "22.23.4"}, {"voz", "4.2.0"}});
}

Status start_voz_service(EngineProcess& process, const EngineDirs& dirs,
                         const std::vector<std::string>& allowed_origins) {
  if (!voz_installed(dirs)) return Status::failure(std::string(kVozNotInstalled));
  const fs::path app = voz_app_dir(dirs);
  std::vector<base::EmbeddedFile> code;
  for (auto name : kCodeFiles) code.push_back({name, voz_file_bytes(name)});
  auto failures = refresh_embedded_files(dirs, app, code, true);
  if (!failures.empty()) return Status::failure(failures.front().error);

  EngineCommand command;
  command.program = is_development_copy(dirs) ? "node" : voz_node_program(dirs).string();
  command.arguments = {(app / std::string(kServerScript)).string(), "--port",
                       std::to_string(process.port()), "--data", (dirs.folder / "data").string()};
  command.working_dir = app;
  command.environment = {
      {"DAL_CACHE_ROOT", (dirs.folder / "data" / "models").string()},
      {"PATH", (voz_node_dir(dirs) / "bin").string() + ":" + std::string(kEngineChildPath)},
      // The service refuses web pages whose origin is not on this list.
      {"ALLOWED_ORIGINS", base::join(allowed_origins, ",")},
  };
  return spawn_engine(process, std::move(command), std::string(kHttpServiceReadyMarker));
}

}  // namespace harlowmere::engine
