/*
 * Tests machine_info, which turns memory, disk, CPU and OS facts into per-engine verdicts, and
 * app_status, which gathers a backend's services, engines and installs into one JSON object.
 * FakeMachine writes fake meminfo, cpuinfo and os-release files into a temp folder and fills a
 * StatusSources with them, a recording free-disk callback and a port check, so each test controls
 * every input. Tests that need a backend make one over a temp data folder named by
 * HARLOWMERE_DATA_DIR and point sources.env at that same environment.
 */
#include "commands/app_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "phonon/phonon_service.h"
#include "startup/backend.h"
#include "temp_folder.h"
#include "voz/voz_service.h"

namespace harlowmere::app {
namespace {

using base::Environment;
using testing::TempFolder;

// A machine whose facts the test sets.
struct FakeMachine {
  // Holds the fake system files; the paths and the callback from sources() point into this object,
  // so the machine must outlive the sources it returned.
  TempFolder folder;
  std::uint64_t free_kib = 0;
  // Set by the free-disk callback to the folder it was asked about.
  std::string disk_asked;
  // HOME is set by default; a test clears it to see which folder is measured without one.
  std::map<std::string, std::string> env{{"HOME", "/home/u"}};
  // Kept here because StatusSources stores only a pointer to it.
  Environment environment = Environment::from_map({});

  StatusSources sources(std::uint64_t memory_bytes) {
    // meminfo counts kB, so bytes are divided by 1024 with truncation: 8589934591 bytes becomes
    // 8388607 kB.
    folder.write("meminfo", "MemTotal: " + std::to_string(memory_bytes / 1024) + " kB\n");
    folder.write("cpuinfo", "model name\t: Test Chip\n");
    folder.write("os-release", "PRETTY_NAME=\"Test OS 1\"\n");
    environment = Environment::from_map(env);
    StatusSources s;
    s.env = &environment;
    // Records the folder and answers free_kib as it stands at the time of the call.
    s.free_disk_kib = [this](const std::string& folder) {
      disk_asked = folder;
      return free_kib;
    };
    // Only the voz port counts as in use, which is why voz reports listening and the engine does
    // not.
    s.port_in_use = [](std::uint16_t port) { return port == kVozPort; };
    // Points at a folder that is never created, so the memory figures come from meminfo.
    s.memory_dir = folder.path() / "no-sysfs";
    s.meminfo = folder.path() / "meminfo";
    s.cpuinfo = folder.path() / "cpuinfo";
    s.os_release = folder.path() / "os-release";
    return s;
  }
};

// On a machine where every engine runs, the verdicts are the figures'.
TEST(MachineInfo, VerdictsFollowTheRoundedDownFigures) {
  // Figures round down to whole GiB: a byte under 8 GiB reads 7, and 1 KiB under 2 GiB free reads
  // 1. In these rows engineOk holds with 8 GiB of memory and 8 free but not with 5 free,
  // vibevoiceOk needs 16 GiB of memory, and phononOk holds with 5 GiB free but not with 1.
  struct Case {
    const char* name;
    std::uint64_t memory_bytes;
    std::uint64_t free_kib;
    int memory_gb, free_gb;
    bool engine_ok, vibevoice_ok, phonon_ok;
  } cases[] = {
      {"16 GiB, 5 GiB free", 17179869184ull, 5ull << 20, 16, 5, false, false, true},
      {"a byte under 8 GiB", 8589934591ull, 100ull << 20, 7, 100, false, false, false},
      {"8 GiB, 8 GiB free", 8ull << 30, 8ull << 20, 8, 8, true, false, true},
      {"16 GiB, 8 GiB free", 16ull << 30, 8ull << 20, 16, 8, true, true, true},
      {"a KiB under 2 GiB free", 32ull << 30, (2ull << 20) - 1, 32, 1, false, false, false},
      {"no figures", 0, 0, 0, 0, false, false, false},
  };
  for (const auto& c : cases) {
    FakeMachine machine;
    machine.free_kib = c.free_kib;
    StatusSources sources = machine.sources(c.memory_bytes);
    // macOS on aarch64 is the machine where every engine can run, so only the figures decide.
    sources.machine = {"macos", "aarch64"};
    auto mac = machine_info(sources);
    EXPECT_EQ(mac["memoryGb"], c.memory_gb) << c.name;
    EXPECT_EQ(mac["freeDiskGb"], c.free_gb) << c.name;
    EXPECT_EQ(mac["engineOk"], c.engine_ok) << c.name;
    EXPECT_EQ(mac["vibevoiceOk"], c.vibevoice_ok) << c.name;
    EXPECT_EQ(mac["phononOk"], c.phonon_ok) << c.name;
  }
}

// An engine that cannot run on the machine is never said to be able to,
// however much memory and disk it has.
TEST(MachineInfo, VerdictsOnlyForEnginesThatRunHere) {
  // engineOk holds for x86_64 and aarch64 on either OS, vibevoice and phonon only on macOS
  // aarch64, and riscv64 runs none of them.
  struct Case {
    engine::Machine machine;
    bool engine_ok, vibevoice_ok, phonon_ok;
  } cases[] = {
      {{"linux", "x86_64"}, true, false, false}, {{"linux", "aarch64"}, true, false, false},
      {{"macos", "x86_64"}, true, false, false}, {{"linux", "riscv64"}, false, false, false},
      {{"macos", "aarch64"}, true, true, true},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.machine.os) + " " + std::string(c.machine.arch);
    FakeMachine machine;
    // 64 GiB of memory and 500 GiB free, so only the machine decides.
    machine.free_kib = 500ull << 20;
    StatusSources sources = machine.sources(64ull << 30);
    sources.machine = c.machine;
    auto mac = machine_info(sources);
    EXPECT_EQ(mac["engineOk"], c.engine_ok) << name;
    EXPECT_EQ(mac["vibevoiceOk"], c.vibevoice_ok) << name;
    EXPECT_EQ(mac["phononOk"], c.phonon_ok) << name;
  }
}

TEST(MachineInfo, FactsAndTheDiskOfHome) {
  FakeMachine machine;
  machine.free_kib = 1;
  auto mac = machine_info(machine.sources(16ull << 30));
  // Free disk is measured on the HOME folder taken from the environment.
  EXPECT_EQ(machine.disk_asked, "/home/u");
  EXPECT_EQ(mac["chip"], "Test Chip");
  EXPECT_EQ(mac["os"], "Test OS 1");
  // The thresholds are reported as well: 16 GiB for vibevoice and 8 GiB for phonon, matching the
  // verdict rows above.
  EXPECT_EQ(mac["vibevoiceMinMemoryGb"], 16);
  EXPECT_EQ(mac["phononMinMemoryGb"], 8);
  // This build's own machine, unless a test plays another.
  EXPECT_EQ(mac["arch"], engine::this_machine().arch);
  EXPECT_EQ(mac["appleSilicon"], engine::is_apple_silicon(engine::this_machine()));

  // With no HOME at all, the root folder is measured instead.
  FakeMachine homeless;
  homeless.env.clear();
  machine_info(homeless.sources(0));
  EXPECT_EQ(homeless.disk_asked, "/");
}

// Each engine's part says whether it runs on the machine, from the engine
// table; `appleSilicon` is true on Apple silicon only.
TEST(AppStatus, EnginesSayWhetherTheyRunHere) {
  const std::string parakeet_64 =
      "Parakeet needs a 64-bit Intel, AMD or ARM processor (x86_64 or aarch64); it cannot run on "
      "this computer.";
  const std::string voz_64 =
      "The Vaz + Iru service needs a 64-bit Intel, AMD or ARM processor (x86_64 or aarch64); it "
      "cannot run on this computer.";
  const std::string phonon_mac =
      "Phonon needs a Mac with Apple silicon; it cannot run on this computer.";
  const std::string vibevoice_mac =
      "VibeVoice needs a Mac with Apple silicon; it cannot run on this computer.";
  struct Case {
    engine::Machine machine;
    bool apple_silicon;
    // Empty: runs here; else the sentence.
    std::string engine, voz, vibevoice, phonon;
  } cases[] = {
      {{"linux", "x86_64"}, false, "", "", vibevoice_mac, phonon_mac},
      {{"linux", "aarch64"}, false, "", "", vibevoice_mac, phonon_mac},
      {{"macos", "aarch64"}, true, "", "", "", ""},
      {{"macos", "x86_64"}, false, "", "", vibevoice_mac, phonon_mac},
      {{"linux", "riscv64"}, false, parakeet_64, voz_64, vibevoice_mac, phonon_mac},
  };
  // One backend serves every case; only sources.machine changes, so the machine part of the status
  // comes from the sources and not from the backend.
  TempFolder data;
  auto env = Environment::from_map({{"HARLOWMERE_DATA_DIR", data.path().string()}});
  auto backend = make_backend(data.path(), env);
  for (const auto& c : cases) {
    const std::string name = std::string(c.machine.os) + " " + std::string(c.machine.arch);
    FakeMachine machine;
    StatusSources sources = machine.sources(16ull << 30);
    // Replaces the fake machine's own environment with the one that names the data folder.
    sources.env = &env;
    sources.machine = c.machine;
    auto status = app_status(*backend, sources);
    EXPECT_EQ(status["mac"]["appleSilicon"], c.apple_silicon) << name;
    EXPECT_EQ(status["mac"]["arch"], c.machine.arch) << name;
    // Pointers into the case avoid copying the strings and stay valid because c lives through the
    // loop body.
    const std::pair<const char*, const std::string*> parts[] = {
        {"engine", &c.engine}, {"voz", &c.voz}, {"vibevoice", &c.vibevoice}, {"phonon", &c.phonon}};
    // An empty sentence means runsHere is true and there is no whyNot key; otherwise runsHere is
    // false and whyNot is exactly that sentence.
    for (const auto& [key, why] : parts) {
      EXPECT_EQ(status[key]["runsHere"], why->empty()) << name << " " << key;
      if (why->empty()) {
        EXPECT_FALSE(status[key].contains("whyNot")) << name << " " << key;
      } else {
        EXPECT_EQ(status[key]["whyNot"], *why) << name << " " << key;
      }
    }
  }
}

// A speech engine installed for the other runtime is not installed here, and
// the status says whose copy the folder holds.
TEST(AppStatus, NamesTheRuntimeOfAnotherComputersCopy) {
  TempFolder data;
  auto env = Environment::from_map({{"HARLOWMERE_DATA_DIR", data.path().string()}});
  auto backend = make_backend(data.path(), env);
  FakeMachine machine;
  StatusSources sources = machine.sources(16ull << 30);
  sources.env = &env;
  // A fresh data folder holds no engine copy, so no otherRuntime key appears.
  EXPECT_FALSE(app_status(*backend, sources)["engine"].contains("otherRuntime"));

  const auto folder = backend->engine.dirs.folder;
  std::filesystem::create_directories(folder);
  // A complete marker naming the mlx runtime leaves the engine not installed here and reports that
  // runtime; the voz part is untouched.
  ASSERT_TRUE(base::write_file(folder / "installed.json", R"({"complete":true,"runtime":"mlx"})"));
  auto status = app_status(*backend, sources);
  EXPECT_EQ(status["engine"]["installed"], false);
  EXPECT_EQ(status["engine"]["otherRuntime"], "mlx");
  EXPECT_FALSE(status["voz"].contains("otherRuntime"));
}

TEST(Site, FromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string site;
  } cases[] = {
      {{{"HARLOWMERE_SITE", "https://a.example/x"}}, "https://a.example/x/"},
      {{{"HARLOWMERE_SITE", "https://a.example/x/"}}, "https://a.example/x/"},
      {{{"HARLOWMERE_SITE", ""}}, "/"},
      {{{"HARLOWMERE_SITE", "\xff"}}, "https://ostrovel.example/experiments/harlowmere/"},
      {{}, "https://ostrovel.example/experiments/harlowmere/"},
  };
  // A set site gets a trailing slash if it lacks one, an empty value becomes /, and an unset
  // variable, like the fourth row's value, yields the built-in default.
  for (const auto& c : cases) EXPECT_EQ(resolve_site(Environment::from_map(c.env)), c.site);
}

TEST(LoginItem, PathAndPresence) {
  // The autostart entry lives under HOME/.config/autostart; with no HOME, or a relative one, there
  // is no path.
  EXPECT_EQ(login_item_path(Environment::from_map({{"HOME", "/h"}})),
            "/h/.config/autostart/com.ostrovel.harlowmere.desktop");
  EXPECT_EQ(login_item_path(Environment::from_map({})), std::nullopt);
  EXPECT_EQ(login_item_path(Environment::from_map({{"HOME", "h"}})), std::nullopt);

  TempFolder home;
  auto env = Environment::from_map(
      {{"HOME", home.path().string()}, {"HARLOWMERE_DATA_DIR", (home.path() / "data").string()}});
  auto backend = make_backend(home.path() / "data", env);
  FakeMachine machine;
  StatusSources sources = machine.sources(0);
  sources.env = &env;
  const auto entry = *login_item_path(env);
  // loginItem follows the entry path and tests whether something exists there, whatever its type;
  // the plist under Library is never looked at.
  EXPECT_EQ(app_status(*backend, sources)["loginItem"], false);
  // A launch agent from an older version is no login item on Linux.
  const auto plist = home.path() / "Library/LaunchAgents/com.ostrovel.harlowmere.plist";
  std::filesystem::create_directories(plist.parent_path());
  ASSERT_TRUE(base::write_file(plist, ""));
  EXPECT_EQ(app_status(*backend, sources)["loginItem"], false) << "a plist";
  std::filesystem::create_directories(entry.parent_path());
  // A link whose target is never created.
  ASSERT_EQ(::symlink((home.path() / "gone").c_str(), entry.c_str()), 0);
  EXPECT_EQ(app_status(*backend, sources)["loginItem"], false) << "dangling link";
  // The link must be removed before a directory can take its place.
  std::filesystem::remove(entry);
  std::filesystem::create_directory(entry);
  EXPECT_EQ(app_status(*backend, sources)["loginItem"], true) << "a directory counts";
}

TEST(AppStatus, ServicesEnginesAndInstalls) {
  TempFolder data;
  auto env = Environment::from_map({{"HARLOWMERE_DATA_DIR", data.path().string()},
                                    {"HARLOWMERE_VIBEVOICE_DEV_DIR", "/dev/copy"},
                                    {"HARLOWMERE_VOZ_DEV_DIR", ""}});
  auto backend = make_backend(data.path(), env);
  FakeMachine machine;
  StatusSources sources = machine.sources(0);
  sources.env = &env;

  // With an error and no handle, services read off, with a null port and base and the error text.
  backend->services.services_error.set(
      "The services could not start on port 8781 (is another program using it?).");
  auto off = app_status(*backend, sources);
  EXPECT_EQ(off["services"], nlohmann::json::parse(R"({"on":false,"port":null,"lan":false,
      "error":"The services could not start on port 8781 (is another program using it?).",
      "base":null})"));

  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    core::ServicesConfig config;
    config.host = host;
    config.port = 8781;
    backend->services.services.set(std::make_shared<core::ServicesHandle>(
        core::ServicesState::create(config), std::make_shared<core::ConnectionRegistry>()));
    // Clearing the error to an empty string makes error null, so empty means no error.
    backend->services.services_error.set("");
    auto on = app_status(*backend, sources);
    EXPECT_EQ(on["services"], (nlohmann::json{{"on", true},
                                              {"port", 8781},
                                              {"lan", std::string(host) != "127.0.0.1"},
                                              {"error", nullptr},
                                              {"base", "http://127.0.0.1:8781"}}))
        << host;
  }

  // Install progress is read live: what is set through with() on phonon's install shows in
  // phononInstall.
  backend->phonon.install->with([](engine::InstallProgress& p) {
    p.running = true;
    p.step = "files";
  });
  auto status = app_status(*backend, sources);
  EXPECT_EQ(status["version"], "0.1.0");
  EXPECT_EQ(status["glossary"], (data.path() / "glossary.json").string());
  // A fresh engine: not installed, stopped, not listening because only the voz port is in use, on
  // port 8765, in the engine folder.
  EXPECT_EQ(status["engine"], (nlohmann::json{{"installed", false},
                                              {"run", "stopped"},
                                              {"listening", false},
                                              {"port", 8765},
                                              {"dev", false},
                                              {"folder", (data.path() / "engine").string()},
                                              {"runsHere", true},
                                              {"last", nullptr},
                                              {"removing", false}}));
  EXPECT_EQ(status["voz"]["listening"], true);
  EXPECT_EQ(status["voz"]["dev"], false) << "an empty variable is no development copy";
  EXPECT_EQ(status["voz"]["engines"], nlohmann::json::array());
  EXPECT_EQ(status["vibevoice"]["dev"], true);
  EXPECT_EQ(status["vibevoice"]["folder"], (data.path() / "vibevoice").string());
  EXPECT_EQ(status["phonon"]["port"], 8770);
  EXPECT_EQ(status["phononInstall"]["running"], true);
  EXPECT_EQ(status["phononInstall"]["step"], "files");
  EXPECT_EQ(status["install"]["running"], false);
  // Each install part has seven keys and the whole status fourteen, so a new key must be added to
  // these counts.
  for (const char* key : {"install", "vozInstall", "vibevoiceInstall", "phononInstall"}) {
    EXPECT_EQ(status[key].size(), 7u) << key;
  }
  EXPECT_EQ(status.size(), 14u);
}

// Each service answers by its own installed check: a development copy by its
// environment and script, a normal copy only with our pins and a complete marker.
TEST(AppStatus, ServicesReportTheirOwnInstalledChecks) {
  TempFolder data;
  TempFolder dev;
  auto env = Environment::from_map({{"HARLOWMERE_DATA_DIR", data.path().string()},
                                    {"HARLOWMERE_VIBEVOICE_DEV_DIR", dev.path().string()}});
  auto backend = make_backend(data.path(), env);
  FakeMachine machine;
  StatusSources sources = machine.sources(0);
  sources.env = &env;
  // Creates the parent folders first; an ASSERT inside this void lambda ends only the lambda, not
  // the test.
  auto put = [](const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(base::write_file(path, bytes));
  };

  const auto phonon = data.path() / "phonon";
  put(phonon / "venv/bin/python", "");
  put(phonon / "src/phonon_server.py", "");
  // The requirements file must equal the embedded copy byte for byte; with other pins the copy is
  // refused even though the marker is there.
  put(phonon / "requirements/phonon-macos.txt",
      *base::find_embedded(embedded::phonon_scripts(), "phonon-macos.txt"));
  // Files and matching pins alone are not enough; installed.json with complete true is also
  // required.
  EXPECT_EQ(app_status(*backend, sources)["phonon"]["installed"], false) << "no marker";
  put(phonon / "installed.json", R"({"complete":true})");
  EXPECT_EQ(app_status(*backend, sources)["phonon"]["installed"], true);
  put(phonon / "requirements/phonon-macos.txt", "numpy==1.0\n");
  EXPECT_EQ(app_status(*backend, sources)["phonon"]["installed"], false) << "other pins";

  const auto voz = data.path() / "voz";
  put(voz / "app/voz_server.mjs", "");
  put(voz / "app/node_modules/@desert-ant-labs/voz/index.js", "");
  put(voz / "app/package-lock.json",
      *base::find_embedded(embedded::voz_scripts(), "package-lock.json"));
  put(voz / "node/bin/node", "");
  // Without a marker voz lists no engines; the marker's engines array is then reported as it
  // stands.
  EXPECT_EQ(app_status(*backend, sources)["voz"]["engines"], nlohmann::json::array());
  put(voz / "installed.json", R"({"complete":true,"engines":["granite","voz"]})");
  auto voz_status = app_status(*backend, sources)["voz"];
  EXPECT_EQ(voz_status["installed"], true);
  EXPECT_EQ(voz_status["engines"], (nlohmann::json{"granite", "voz"}));

  EXPECT_EQ(app_status(*backend, sources)["vibevoice"]["installed"], false);
  // A development copy counts as installed once its venv python and server script exist in the dev
  // folder, with no marker needed.
  put(dev.path() / ".venv-vibevoice/bin/python", "");
  put(dev.path() / "vibevoice_server.py", "");
  auto status = app_status(*backend, sources);
  EXPECT_EQ(status["vibevoice"]["installed"], true) << "development copy";
  EXPECT_EQ(status["vibevoice"]["dev"], true);
}

}  // namespace
}  // namespace harlowmere::app
