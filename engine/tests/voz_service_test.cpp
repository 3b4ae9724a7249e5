#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/sha256.h"
#include "fake_download_server.h"
#include "install/install_worker.h"
#include "process/engine_rows.h"
#include "service_test_support.h"
#include "test_support.h"
#include "voz/voz_service.h"

namespace harlowmere::engine {
namespace {

namespace fs = std::filesystem;

// Ends the binary as quitting ends the program: with every install worker's
// thread joined, not left ending under the process's exit.
struct JoinInstallWorkers : ::testing::Environment {
  // Runs once after the last test; a false result from joining fails the whole run.
  void TearDown() override { EXPECT_TRUE(join_install_workers(std::chrono::seconds(60))); }
};
// gtest takes ownership of the environment; the constant exists only so that registration happens
// during static initialisation, before any test runs.
const auto* const kJoinWorkers = ::testing::AddGlobalTestEnvironment(new JoinInstallWorkers);
using nlohmann::json;
using testing::Answer;
using testing::FakeDownloadServer;
using testing::FakeResponse;
using testing::free_port;
using testing::http_get;
using testing::read_all;
using testing::read_lines;
using testing::ready;
using testing::ScopedEnv;
using testing::shell_output;
using testing::TempDir;
using testing::wait_until;
using testing::write;

const fs::path kTests = testing::kSourceDir / "engine/tests";
const fs::path kVozScripts = testing::kSourceDir / "engine/scripts/voz";
// Handed to the fake npm through FAKE_NPM_PACKAGES, and copied into the development copy's
// node_modules below.
const fs::path kFakePackages = testing::kSourceDir / "engine/scripts/tests/voz/fake_modules";
// A real onnxruntime-node package from the source tree, handed to the fake npm and linked into the
// development copy below.
const fs::path kOnnx = testing::kSourceDir / "node_modules/onnxruntime-node";

// A Node release archive made by make_node_archive.py with `options`.
std::string node_archive(const std::string& options = "") {
  // Options are appended unquoted, so one string may carry several flags such as "--format gnu";
  // the archive bytes are the command's output.
  return shell_output("/usr/bin/python3 '" + (kTests / "make_node_archive.py").string() + "' " +
                      options);
}

// The variables the fake node and npm read, for one test's folder.
class FakeTools {
 public:
  // Sends each fake tool's log into `work`, where tests read it back with read_lines, one line per
  // call; members start in declaration order.
  explicit FakeTools(const fs::path& work)
      : node_log_("FAKE_NODE_LOG", (work / "node.log").string()),
        npm_log_("FAKE_NPM_LOG", (work / "npm.log").string()),
        packages_("FAKE_NPM_PACKAGES", kFakePackages.string()),
        onnx_("FAKE_NPM_ONNX", kOnnx.string()) {}

 private:
  // Held as members, so the variables are set for as long as this FakeTools exists.
  ScopedEnv node_log_, npm_log_, packages_, onnx_;
};

// A fake download host serving the usual Node archive at /node.tar.gz.
class NodeHost {
 public:
  // The archive is built in the initialiser list, so the body can serve its bytes; server_ is
  // declared first and so is constructed first.
  NodeHost() : archive_(node_archive()) {
    server_.serve("/node.tar.gz", FakeResponse{200, {}, archive_});
  }
  // The digest is taken from the exact bytes served, so a download from this host passes the
  // checksum.
  NodeSource source() const { return {server_.url("/node.tar.gz"), base::sha256_hex(archive_)}; }
  FakeDownloadServer& server() { return server_; }
  const std::string& archive() const { return archive_; }

 private:
  FakeDownloadServer server_;
  std::string archive_;
};

// No development folder, so the service is treated as a normal copy in work/voz.
EngineDirs normal_dirs(const fs::path& work) { return {work / "voz", std::nullopt}; }

// ---------------------------------------------------------------------------
// The Node download

TEST(NodeDownload, UnpacksOnlyAVerifiedCompleteArchiveAndOtherwiseLeavesNodeAsItWas) {
  // Each case prepares the server; the loop then checks the result, and on failure checks that the
  // old node/ survives.
  struct Case {
    const char* name;
    // Sets up the host; gives the source to install from.
    std::function<NodeSource(FakeDownloadServer&)> host;
    // Empty: success. Otherwise the failure begins with this.
    std::string error;
  };
  // Serves `body` but reports the checksum of `digest_of`, so a case can serve bytes that differ
  // from the digest it claims.
  auto serve = [](const std::string& body, const std::string& digest_of,
                  FakeResponse response = {}) {
    // mutable because the captured copy of `response` receives its body before serving; extra
    // fields a case sets in `response` are kept.
    return [=](FakeDownloadServer& server) mutable {
      response.body = body;
      server.serve("/node.tar.gz", response);
      return NodeSource{server.url("/node.tar.gz"), base::sha256_hex(digest_of)};
    };
  };
  const std::string good = node_archive();
  const std::string gnu = node_archive("--format gnu");
  const std::string no_npm = node_archive("--no-npm");
  std::string changed = good;
  // Flipping the lowest bit of the middle byte keeps the size but changes the SHA-256, and the
  // expected error quotes the digest of the bytes received.
  changed[changed.size() / 2] ^= 0x01;
  const Case cases[] = {
      {"good", serve(good, good), ""},
      {"gnu long names", serve(gnu, gnu), ""},
      {"one byte changed", serve(changed, good),
       "The downloaded Node does not match its checksum (got " + base::sha256_hex(changed) +
           "). Nothing was installed."},
      {"404",
       [&](FakeDownloadServer& server) {
         // Nothing is served at this path, so the fake answers 404, and the error quotes the
         // transfer's message.
         return NodeSource{server.url("/missing.tar.gz"), base::sha256_hex(good)};
       },
       "127.0.0.1 refused the download of Node (The requested URL returned error: 404). Press "
       "Try again later; if it keeps refusing, install a newer Harlowmere Local."},
      {"refused",
       [&](FakeDownloadServer&) {
         // free_port gives a port with nothing listening, so the connection is refused rather than
         // answered.
         return NodeSource{"http://127.0.0.1:" + std::to_string(free_port()) + "/node.tar.gz",
                           base::sha256_hex(good)};
       },
       "This computer could not reach 127.0.0.1 to download Node. Check that it is online, then "
       "press Try again."},
      {"short body", serve(good, good, FakeResponse{200, {}, {}, 100}),
       "Could not download Node: "},
      {"redirect",
       [&](FakeDownloadServer& server) {
         server.serve("/real.tar.gz", FakeResponse{200, {}, good});
         // The source URL answers with a redirect; this case succeeding shows that redirects are
         // followed through to the archive.
         server.redirect("/node.tar.gz", "/real.tar.gz");
         return NodeSource{server.url("/node.tar.gz"), base::sha256_hex(good)};
       },
       ""},
      {"not gzip", serve("this is no archive", "this is no archive"),
       "The downloaded Node archive could not be read ("},
      {"no npm", serve(no_npm, no_npm), std::string(kNodeArchiveIncomplete)},
      {"no digest",
       [&](FakeDownloadServer& server) {
         server.serve("/node.tar.gz", FakeResponse{200, {}, good});
         // An empty digest must be refused before any request; the loop checks this case by name
         // because its sentence embeds the URL.
         return NodeSource{server.url("/node.tar.gz"), ""};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    FakeDownloadServer server;
    NodeSource source = c.host(server);
    EngineDirs dirs = normal_dirs(work.path());
    // An older runtime without npm: fetched again, and kept when that fails.
    write(dirs.folder / "node/bin/node", "old node");
    // The old runtime has no npm CLI, so ensure_node downloads again; a failure must keep the old
    // node file and must leave no npm CLI behind.
    Status got = ensure_node(dirs, source);
    if (std::string(c.name) == "no digest") {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(),
                "This build of the application knows no checksum for the Node "
                "download (" +
                    source.url +
                    "), so Node was not downloaded. Use a build made with the "
                    "published SHA-256 of that file.");
      // Zero requests proves the refusal came before any use of the network.
      EXPECT_EQ(server.requests(), 0);
    } else if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
    } else {
      ASSERT_FALSE(got.ok());
      // rfind(prefix, 0) returns 0 only when the error begins with the expected words; the detail
      // after them may vary.
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
    }
    if (!got.ok()) {
      EXPECT_EQ(read_all(dirs.folder / "node/bin/node"), "old node");
      EXPECT_FALSE(fs::exists(voz_npm_cli(dirs)));
    } else {
      EXPECT_NE(read_all(voz_node_program(dirs)), "old node");
      EXPECT_TRUE(fs::exists(voz_npm_cli(dirs)));
    }
    // Nothing is left beside node/ but node/ itself.
    std::vector<std::string> names;
    // Listing the whole folder, not only node/, catches leftovers made under other names, on
    // success and on failure alike.
    for (const auto& entry : fs::directory_iterator(dirs.folder)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"node"});
  }
}

TEST(NodeDownload, KeepsModesLinksAndLongNamesAndWritesNothingOutside) {
  TempDir work;
  FakeDownloadServer server;
  // The --escape archive must still install, while the entries the checks below name outside and
  // escaped are missing afterwards.
  const std::string archive = node_archive("--escape");
  server.serve("/node.tar.gz", FakeResponse{200, {}, archive});
  EngineDirs dirs = normal_dirs(work.path());
  Status got = ensure_node(dirs, {server.url("/node.tar.gz"), base::sha256_hex(archive)});
  ASSERT_TRUE(got.ok()) << got.error();
  const fs::path node = voz_node_program(dirs);
  // The unpacked node keeps its owner execute bit.
  EXPECT_EQ(fs::status(node).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The npm link stays relative, as stored, and reading through it reaches the npm CLI inside
  // node/.
  EXPECT_EQ(fs::read_symlink(dirs.folder / "node/bin/npm"),
            "../lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(read_all(dirs.folder / "node/bin/npm"), read_all(kTests / "fake_npm_cli.js"));
  // A 150-character folder name is longer than the 100-byte name field of a plain tar header, so
  // this checks that long-name entries are rebuilt.
  EXPECT_TRUE(fs::exists(dirs.folder / "node/include/node" / std::string(150, 'n') / "v8.h"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dirs.folder / "node/bin/outside")))
      << "a link out of node/ is not made";
  EXPECT_FALSE(fs::exists(dirs.folder / "escaped"));
  EXPECT_FALSE(fs::exists(dirs.folder / "node/escaped"));
  EXPECT_FALSE(fs::exists(work.path() / "escaped"));

  // A complete runtime is not fetched again.
  const int requests = server.requests();
  ASSERT_TRUE(ensure_node(dirs, {server.url("/node.tar.gz"), base::sha256_hex(archive)}).ok());
  EXPECT_EQ(server.requests(), requests);
}

TEST(NodeDownload, ABodyOrAnArchivePastItsLimitsIsRefusedAndNodeLeftAsItWas) {
  TempDir work;
  FakeDownloadServer server;
  server.serve("/endless.tar.gz", FakeResponse{200, {}, std::string(65536, 'z'), -1, false, true});
  // 3145728 bytes (3 MiB) of zeros compresses far below the 1 MiB download limit, so only the
  // unpack limit can stop this archive.
  const std::string zeros =
      shell_output("cd '" + work.path().string() +
                   "' && mkdir -p n/bin && head -c 3145728 /dev/zero > n/bin/node && tar -czf - n");
  server.serve("/zeros.tar.gz", FakeResponse{200, {}, zeros});
  EngineDirs dirs = normal_dirs(work.path());
  DownloadLimits limits;
  // 1 << 20 is 1048576 bytes, the 1 MiB that both sentences name; unpacked, n/bin/node is three
  // times that.
  limits.max_bytes = 1 << 20;
  limits.unpack = {1 << 20, 8 << 20};
  // The first case fails on size before any checksum, so its 64-character digest is never
  // compared.
  const std::pair<NodeSource, std::string> cases[] = {
      {{server.url("/endless.tar.gz"), std::string(64, 'a')},
       "Could not download Node: the file is larger than 1 MiB, more than it may be"},
      {{server.url("/zeros.tar.gz"), base::sha256_hex(zeros)},
       "The downloaded Node archive could not be read (n/bin/node unpacks to more than 1 MiB). "
       "Nothing was installed."},
  };
  for (const auto& [source, sentence] : cases) {
    SCOPED_TRACE(sentence);
    Status got = ensure_node(dirs, source, limits);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), sentence);
    // Nothing was installed beforehand, so a refusal must leave no node/ at all.
    EXPECT_FALSE(fs::exists(dirs.folder / "node"));
  }
}

TEST(NodeDownload, ChainsOfLinksLeadNothingOutOfTheNodeFolder) {
  TempDir work;
  FakeDownloadServer server;
  // The --chain archive must install while the walk below finds no file named pwned- and no link
  // resolving outside node/.
  const std::string archive = node_archive("--chain");
  server.serve("/node.tar.gz", FakeResponse{200, {}, archive});
  EngineDirs dirs = normal_dirs(work.path());
  Status got = ensure_node(dirs, {server.url("/node.tar.gz"), base::sha256_hex(archive)});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(read_all(dirs.folder / "node/bin/npm"), read_all(kTests / "fake_npm_cli.js"));

  // canonical resolves the folder's own links, so its path compares against fully resolved link
  // targets.
  const fs::path node = fs::canonical(dirs.folder / "node");
  std::vector<std::string> outside;
  // Walks the whole test folder rather than only node/, since an escaping entry would land outside
  // it.
  for (auto it = fs::recursive_directory_iterator(work.path());
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path path = it->path();
    if (path.filename().string().rfind("pwned-", 0) == 0) outside.push_back(path.string());
    if (!it->is_symlink()) continue;
    // Every link, read as the system reads it, ends inside node/.
    const fs::path resolved = fs::weakly_canonical(path);
    // end reaches node.end() only when every component of node leads resolved: node /t/voz/node
    // matches /t/voz/node/bin/x but not /t/voz/other.
    auto [end, _] = std::mismatch(node.begin(), node.end(), resolved.begin(), resolved.end());
    if (end != node.end()) outside.push_back(path.string() + " -> " + resolved.string());
  }
  EXPECT_EQ(outside, std::vector<std::string>{});
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dirs.folder)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"node"});
}

// ---------------------------------------------------------------------------
// Installed checks

TEST(VozInstalled, FollowsTheFolderState) {
  const std::string lock = read_all(kVozScripts / "package-lock.json");
  struct Case {
    const char* name;
    bool dev;
    // Applied to a complete normal copy (or, for dev, a development folder
    // with the script and the packages).
    std::function<void(const fs::path& folder)> change;
    bool installed;
    std::vector<std::string> engines;
  };
  // Replaces the complete marker with `text`.
  auto marker = [](std::string text) {
    return [text](const fs::path& folder) { write(folder / "installed.json", text); };
  };
  // Engines keep file order and duplicates but drop entries that are not strings or not voz or
  // granite; complete must be the boolean true; a missing or non-list engines field means voz
  // alone.
  const Case cases[] = {
      {"complete, voz", false, [](const fs::path&) {}, true, {"voz"}},
      {"marker without engines", false, marker(R"({"complete":true})"), true, {"voz"}},
      {"engines not a list", false, marker(R"({"complete":true,"engines":"voz"})"), true, {"voz"}},
      {"engines empty", false, marker(R"({"complete":true,"engines":[]})"), true, {}},
      {"engines in file order",
       false,
       marker(R"({"complete":true,"engines":["granite","whisper",7,"voz","granite"]})"),
       true,
       {"granite", "voz", "granite"}},
      {"not complete", false, marker(R"({"complete":"true","engines":["voz"]})"), false, {}},
      {"no marker", false, [](const fs::path& f) { fs::remove(f / "installed.json"); }, false, {}},
      {"another lock file",
       false,
       [](const fs::path& f) { write(f / "app/package-lock.json", "{}\n"); },
       false,
       {}},
      {"no node", false, [](const fs::path& f) { fs::remove(f / "node/bin/node"); }, false, {}},
      {"no voz package",
       false,
       [](const fs::path& f) { fs::remove_all(f / "app/node_modules/@desert-ant-labs/voz"); },
       false,
       {}},
      {"no script",
       false,
       [](const fs::path& f) { fs::remove(f / "app/voz_server.mjs"); },
       false,
       {}},
      {"development copy", true, [](const fs::path&) {}, true, {"voz", "granite"}},
      {"development copy without packages",
       true,
       [](const fs::path& f) { fs::remove_all(f / "node_modules"); },
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    EngineDirs dirs = normal_dirs(work.path());
    // A development copy needs only the script and the voz package: no node, lock file or marker
    // is written.
    if (c.dev) {
      dirs.dev_dir = work.path() / "dev";
      write(*dirs.dev_dir / "voz_server.mjs", "");
      write(*dirs.dev_dir / "node_modules/@desert-ant-labs/voz/index.js", "");
      c.change(*dirs.dev_dir);
    } else {
      // The smallest complete normal copy: script, matching lock file, voz package, node program
      // and marker.
      write(dirs.folder / "app/voz_server.mjs", "");
      write(dirs.folder / "app/package-lock.json", lock);
      write(dirs.folder / "app/node_modules/@desert-ant-labs/voz/index.js", "");
      write(dirs.folder / "node/bin/node", "");
      write(dirs.folder / "installed.json", R"({"complete":true,"engines":["voz"]})");
      c.change(dirs.folder);
    }
    EXPECT_EQ(voz_installed(dirs), c.installed);
    EXPECT_EQ(voz_engines(dirs), c.engines);
  }
}

// ---------------------------------------------------------------------------
// Installs

struct Installed {
  Status status = Status::success();
  // Every report, in the order the callback received it.
  std::vector<ProgressReport> reports;
  // Keeps one line per step start: output lines carry "label: line" and are dropped, but the done
  // report is kept whatever its text.
  std::vector<std::string> step_starts() const {
    std::vector<std::string> out;
    for (const auto& r : reports) {
      // E.g. "Getting Node (about 50 MB)" becomes "node 1/5 Getting Node (about 50 MB)", while
      // "Installing the packages (about 550 MB): added 4 packages in 1s" is dropped.
      if (r.message.find(": ") == std::string::npos || r.step == "done") {
        out.push_back(r.step + " " + std::to_string(r.index) + "/" + std::to_string(r.of) + " " +
                      r.message);
      }
    }
    return out;
  }
  // Compares whole messages, step starts and output lines alike.
  bool saw(const std::string& message) const {
    for (const auto& r : reports) {
      if (r.message == message) return true;
    }
    return false;
  }
};

Installed install(const EngineDirs& dirs, const NodeSource& node,
                  const std::vector<std::string>& names) {
  Installed out;
  // The callback captures `out` by reference, so every report lands in the returned result.
  out.status = install_voz_service(dirs, node, names,
                                   [&](const ProgressReport& r) { out.reports.push_back(r); });
  return out;
}

TEST(VozInstall, RefusesUnknownNamesAndDevelopmentCopiesBeforeMakingAnything) {
  TempDir work;
  // An empty list, a wrong-case name, an unknown name beside a known one, and an empty string:
  // each gets the same sentence and no progress report.
  const std::vector<std::vector<std::string>> refused = {{}, {"Voz"}, {"voz", "whisper"}, {""}};
  for (const auto& names : refused) {
    // Port 1 and no digest: the refusal must come before the source is ever used.
    Installed got = install(normal_dirs(work.path()), {"http://127.0.0.1:1/x", ""}, names);
    ASSERT_FALSE(got.status.ok());
    EXPECT_EQ(got.status.error(), "Choose what to install: voz or granite.");
    EXPECT_TRUE(got.reports.empty());
  }
  // A set dev_dir makes this a development copy, which install refuses without creating the normal
  // folder.
  EngineDirs dev{work.path() / "voz", work.path() / "dev"};
  Installed got = install(dev, {"http://127.0.0.1:1/x", ""}, {"voz"});
  ASSERT_FALSE(got.status.ok());
  EXPECT_EQ(got.status.error(),
            "This is a development copy of the Voz service: run npm install in it instead.");
  EXPECT_FALSE(fs::exists(work.path() / "voz"));
}

TEST(VozInstall, RunsNodeFilesPackagesModelsThenAddsGraniteWithoutNodeOrNpm) {
  TempDir work;
  // The host and tools live for the whole test, so all three installs share one request count and
  // one set of logs.
  NodeHost host;
  FakeTools tools(work.path());
  EngineDirs dirs = normal_dirs(work.path());
  const std::string f = dirs.folder.string();

  Installed first = install(dirs, host.source(), {"voz"});
  ASSERT_TRUE(first.status.ok()) << first.status.error();
  // Five steps in this order; the models step names only the engines asked for.
  EXPECT_EQ(
      first.step_starts(),
      (std::vector<std::string>{
          "node 1/5 Getting Node (about 50 MB)", "files 2/5 Putting the service's files in place",
          "packages 3/5 Installing the packages (about 550 MB)",
          "models 4/5 Downloading the models (Vaz + Iru about 450 MB)", "done 5/5 Finishing"}));
  EXPECT_TRUE(first.saw("Installing the packages (about 550 MB): added 4 packages in 1s"))
      << "output lines are reported as label: line";
  for (const char* name : {"voz_server.mjs", "granite-ctc.js", "granite-words.js", "package.json",
                           "package-lock.json"}) {
    EXPECT_EQ(read_all(dirs.folder / "app" / name), read_all(kVozScripts / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(dirs.folder / "data"));
  // The fake npm logs one JSON line per run, with its arguments and the environment it was given.
  auto npm = read_lines(work.path() / "npm.log");
  ASSERT_EQ(npm.size(), 1u);
  // npm finds node/bin first on PATH, keeps its cache and model downloads inside the folder, and
  // is told to skip the onnxruntime binary download.
  EXPECT_EQ(json::parse(npm[0]),
            (json{{"argv", {"ci", "--omit=dev", "--no-audit", "--no-fund", "--prefix", f + "/app"}},
                  {"env",
                   {{"PATH", f + "/node/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                    {"npm_config_cache", f + "/npm-cache"},
                    {"npm_config_update_notifier", "false"},
                    {"npm_config_onnxruntime_node_install", "skip"},
                    {"DAL_CACHE_ROOT", f + "/data/models"}}}}));
  auto node_calls = read_lines(work.path() / "node.log");
  // The second node call is the warm-up for the named engines; the first is not checked.
  ASSERT_EQ(node_calls.size(), 2u);
  EXPECT_EQ(node_calls[1], f + "/app/voz_server.mjs --warm voz --data " + f + "/data");
  EXPECT_EQ(read_all(dirs.folder / "installed.json"),
            R"({"complete":true,"duv":"4.2.0","engines":["voz"],"node":"22.23.4","voz":"4.2.0"})");
  EXPECT_TRUE(voz_installed(dirs));

  // Adding Granite (and naming Voz again) fetches nothing and runs no npm.
  const int requests = host.server().requests();
  // This edit shows that the second install still puts the shipped files back, even though it runs
  // no npm.
  write(dirs.folder / "app/granite-ctc.js", "// edited\n");
  // Stays set for the rest of the test; node.log still records the warm call.
  ScopedEnv skip("FAKE_NODE_SKIP_WARM", "1");
  // The warm call gets granite,voz,granite in order with the duplicate, the models message names
  // each engine once with Granite first, and the marker then lists voz then granite.
  Installed second = install(dirs, host.source(), {"granite", "voz", "granite"});
  ASSERT_TRUE(second.status.ok()) << second.status.error();
  EXPECT_EQ(host.server().requests(), requests);
  EXPECT_EQ(read_lines(work.path() / "npm.log").size(), 1u);
  EXPECT_EQ(read_all(dirs.folder / "app/granite-ctc.js"), read_all(kVozScripts / "granite-ctc.js"));
  EXPECT_TRUE(second.saw("Downloading the models (Granite about 320 MB, Vaz + Iru about 450 MB)"));
  EXPECT_EQ(read_lines(work.path() / "node.log").back(),
            f + "/app/voz_server.mjs --warm granite,voz,granite --data " + f + "/data");
  EXPECT_EQ(voz_engines(dirs), (std::vector<std::string>{"voz", "granite"}));

  // A new lock file (another version of the application) needs npm again.
  write(dirs.folder / "app/package-lock.json", "{\"lockfileVersion\": 1}\n");
  EXPECT_FALSE(voz_installed(dirs));
  Installed third = install(dirs, host.source(), {"voz"});
  ASSERT_TRUE(third.status.ok()) << third.status.error();
  EXPECT_EQ(read_lines(work.path() / "npm.log").size(), 2u);
  // The marker now lists only voz, as this install named, instead of adding to the earlier list.
  EXPECT_EQ(voz_engines(dirs), std::vector<std::string>{"voz"});
}

TEST(VozInstall, NpmFailuresEndWithTheirErrorLineOrTheLastLine) {
  // Tails: a line whose trimmed text is "Error something bad" is quoted without its spaces; of two
  // "Error:" lines the later wins; otherwise "Last line: " plus the final line, which is empty
  // when npm printed nothing.
  struct Case {
    json output;
    std::string tail;
  } cases[] = {
      {json::array({"resolving", "fetch failed"}), "Last line: fetch failed"},
      {json::array({"a", "   Error something bad  ", "b"}), "Error something bad"},
      {json::array({"npm ERR! first Error: one", "npm ERR! second Error: two", "done"}),
       "npm ERR! second Error: two"},
      {json::array({"an Error without colon"}), "Last line: an Error without colon"},
      {json::array(), "Last line: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.dump());
    TempDir work;
    NodeHost host;
    FakeTools tools(work.path());
    // Makes the fake npm fail with these lines; exit 7 in the expected sentence is its exit code.
    ScopedEnv fail("FAKE_NPM_FAIL_OUTPUT", c.output.dump());
    EngineDirs dirs = normal_dirs(work.path());
    Installed got = install(dirs, host.source(), {"voz"});
    ASSERT_FALSE(got.status.ok());
    EXPECT_EQ(got.status.error(),
              "Installing the packages (about 550 MB) failed (exit 7). " + c.tail);
    // A failed packages step writes no marker, so the copy stays not installed.
    EXPECT_FALSE(fs::exists(dirs.folder / "installed.json"));
  }
}

// ---------------------------------------------------------------------------
// Starts

class VozStart : public ::testing::Test {
 protected:
  // A normal copy installed through the fakes.
  EngineDirs installed_copy() {
    // The host and tools are local, so the server and variables end on return; tests that start
    // the service make a FakeTools again.
    NodeHost host;
    EngineDirs dirs = normal_dirs(work_.path());
    FakeTools tools(work_.path());
    Installed got = install(dirs, host.source(), {"voz"});
    EXPECT_TRUE(got.status.ok()) << got.status.error();
    return dirs;
  }
  // Shared by installed_copy and the test body, so both work in one folder.
  TempDir work_;
};

TEST_F(VozStart, RefusesAServiceThatIsNotInstalled) {
  // Nothing was installed in work_, so start must refuse and leave the process stopped.
  EngineProcess process(free_port());
  Status started = start_voz_service(process, normal_dirs(work_.path()), {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kVozNotInstalled);
  EXPECT_EQ(engine_state(process), EngineRun::stopped);
}

TEST_F(VozStart, RefreshesItsCodeFilesAndStartsOneChildForAllowedPagesOnly) {
  EngineDirs dirs = installed_copy();
  ASSERT_FALSE(HasFailure());
  FakeTools tools(work_.path());
  const fs::path app = dirs.folder / "app";
  // Of the three edited files, start must restore the two code files but leave package.json as
  // edited.
  write(app / "voz_server.mjs", read_all(kVozScripts / "voz_server.mjs") + "\n// edited\n");
  write(app / "granite-words.js", "// edited\n");
  write(app / "package.json", read_all(kVozScripts / "package.json") + "\n");
  // Counting node calls first lets the test show that start launches exactly one node.
  const auto calls_before = read_lines(work_.path() / "node.log").size();

  const uint16_t port = free_port();
  EngineProcess process(port);
  // Only this origin is allowed: the health checks below show that it passes, that no origin
  // passes, and that another origin gets 403.
  Status started = start_voz_service(process, dirs, {"https://allowed.example"});
  ASSERT_TRUE(started.ok()) << started.error();
  for (const char* name : {"voz_server.mjs", "granite-words.js"}) {
    EXPECT_EQ(read_all(app / name), read_all(kVozScripts / name)) << name;
  }
  EXPECT_NE(read_all(app / "package.json"), read_all(kVozScripts / "package.json"))
      << "the package files change only with an install";
  // On failure the recent log lines are printed to explain why.
  ASSERT_TRUE(ready(process)) << ::testing::PrintToString(recent_log_lines(process));
  auto calls = read_lines(work_.path() / "node.log");
  ASSERT_EQ(calls.size(), calls_before + 1);
  // The child runs voz_server.mjs with the chosen port and the copy's data folder.
  EXPECT_EQ(calls.back(), (app / "voz_server.mjs").string() + " --port " + std::to_string(port) +
                              " --data " + (dirs.folder / "data").string());

  Answer health = http_get(port, "/health");
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(http_get(port, "/health", "https://allowed.example").status, 200);
  EXPECT_EQ(http_get(port, "/health", "https://elsewhere.example").status, 403);

  // A start while it runs still brings the code up to date, and starts nothing.
  write(app / "granite-ctc.js", "// edited again\n");
  // The second start refreshes code files, but the node call count stays the same.
  ASSERT_TRUE(start_voz_service(process, dirs, {}).ok());
  EXPECT_EQ(read_all(app / "granite-ctc.js"), read_all(kVozScripts / "granite-ctc.js"));
  EXPECT_EQ(read_lines(work_.path() / "node.log").size(), calls_before + 1);
  // Stops the child before the fixture removes work_.
  stop_process(process);
}

TEST_F(VozStart, RunsADevelopmentCopyWithThePlainNodeAndNeverRewritesIt) {
  // Built by hand: the shipped scripts, the package folders copied in, and a link to the real
  // onnxruntime-node.
  const fs::path dev = work_.path() / "dev";
  for (const char* name : {"voz_server.mjs", "granite-ctc.js", "granite-words.js", "package.json",
                           "package-lock.json"}) {
    write(dev / name, read_all(kVozScripts / name));
  }
  write(dev / "voz_server.mjs", read_all(kVozScripts / "voz_server.mjs") + "\n// local change\n");
  fs::create_directories(dev / "node_modules");
  fs::copy(kFakePackages, dev / "node_modules", fs::copy_options::recursive);
  fs::create_directory_symlink(kOnnx, dev / "node_modules/onnxruntime-node");
  EngineDirs dirs{work_.path() / "voz", dev};
  // The script plus the voz package in node_modules is enough for voz_installed to accept a
  // development copy.
  ASSERT_TRUE(voz_installed(dirs));

  const uint16_t port = free_port();
  EngineProcess process(port);
  Status started = start_voz_service(process, dirs, {});
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(ready(process)) << ::testing::PrintToString(recent_log_lines(process));
  // The local change survives start, unlike a normal copy, whose code files are refreshed.
  EXPECT_NE(read_all(dev / "voz_server.mjs"), read_all(kVozScripts / "voz_server.mjs"));
  EXPECT_EQ(http_get(port, "/health").status, 200);
  // The data folder is made under the normal folder even though the code runs from dev.
  EXPECT_TRUE(fs::is_directory(work_.path() / "voz/data")) << "its data stays in the data folder";
  stop_process(process);
}

// ---------------------------------------------------------------------------
// Through the worker

TEST(VozWorker, InstallsReportsEachStepThenStartsTheServiceOnItsPort) {
  TempDir work;
  NodeHost host;
  FakeTools tools(work.path());
  const uint16_t port = free_port();
  // An empty environment map; the handle carries the folders and the process that the worker later
  // starts.
  EngineHandle handle =
      make_engine_handle(EngineKind::voz, work.path(), port, base::Environment::from_map({}));
  EngineInputs inputs;
  inputs.archive_url = host.source().url;
  inputs.archive_sha256 = host.source().sha256;
  inputs.engines = {"voz"};
  InstallRow row = install_row(handle, inputs);

  std::mutex mutex;
  std::vector<json> events;
  // Events arrive from the worker thread, so the mutex guards the list the test reads.
  WorkerHooks hooks = default_worker_hooks([&](const std::string& event, const json& payload) {
    std::lock_guard lock(mutex);
    EXPECT_EQ(event, "voz-install");
    events.push_back(payload);
  });
  ASSERT_TRUE(start_install(std::move(row), hooks).ok());
  // The wait ends at the first last event with running false; 120 seconds allows for the whole
  // install.
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return !events.empty() && !events.back()["running"].get<bool>();
      },
      std::chrono::seconds(120)));
  std::lock_guard lock(mutex);
  EXPECT_EQ(events.front()["step"], "node");
  EXPECT_EQ(events.front()["index"], 1);
  EXPECT_EQ(events.front()["of"], 5);
  // The final event must match exactly: the done step, with no error.
  EXPECT_EQ(events.back(), (json{{"running", false},
                                 {"step", "done"},
                                 {"index", 5},
                                 {"of", 5},
                                 {"message", "Installed"},
                                 {"error", nullptr},
                                 {"done", true}}));
  EXPECT_TRUE(installed_check(EngineKind::voz, handle.dirs));
  // The worker starts the service itself after installing, so the test waits for it to be ready
  // instead of starting it.
  ASSERT_TRUE(wait_until([&] { return engine_state(*handle.process) == EngineRun::ready; },
                         std::chrono::seconds(30)))
      << ::testing::PrintToString(recent_log_lines(*handle.process));
  EXPECT_EQ(http_get(port, "/health").status, 200);
  stop_process(*handle.process);
}

}  // namespace
}  // namespace harlowmere::engine
