// The engine, relay, login item, browser and assistant commands, run through
// their bodies in the command table with the outside world stood in for.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "commands/commands.h"
#include "commands/desktop_commands.h"
#include "commands/open_site.h"
#include "commands/relay_commands.h"
#include "install/install_worker.h"
#include "login/login_item.h"
#include "net/connection_registry.h"
#include "net/runtime.h"
#include "shell/headless_shell.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace harlowmere::app {
namespace {

namespace fs = std::filesystem;
using base::Environment;
using harlowmere::testing::TempFolder;
using platform::IpcAnswer;
using platform::IpcCall;

// A listening socket on a free loopback port, closed with the object.
class Listener {
 public:
  // The zeroed address leaves sin_port at 0, so bind lets the kernel choose a free loopback port.
  // listen with a backlog of 8 makes that port accept connections, which is how the tests put
  // "something else" on a port, and getsockname reads back which port was chosen.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    // getsockname needs size to start as the buffer's length; it then writes back the length it
    // filled.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    // sin_port is in network byte order; ntohs turns it into the host number that tests compare
    // and print.
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  // Setting fd_ to -1 after closing makes a second close, such as the destructor's after an
  // explicit call, do nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The temporary Listener is destroyed at the end of the statement, so the returned number is a
// port that was free a moment ago and is no longer held by anyone.
std::uint16_t free_port() { return Listener().port(); }

// Parent folders are made first and mode 0755 lets the file be run directly as a script.
// ASSERT_TRUE inside a void helper returns only from this helper, not from the calling test.
void write_script(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(base::write_file(file, text, 0755).ok());
}

// Each test gets its own TempFolder holding both the home and the data folder, a headless shell, a
// runtime and an AppHandle wired to them. Command bodies are then called straight from the command
// table against that handle.
class PanelCommands : public ::testing::Test {
 protected:
  // HOME and the data folder point inside the temp folder, so no command touches the real user's
  // files. The site address is the base from which every open_in_browser address below is built.
  void SetUp() override {
    vars_ = {{"HOME", home().string()},
             {"HARLOWMERE_DATA_DIR", data().string()},
             {"HARLOWMERE_SITE", "https://site.example/app/"}};
    rebuild();
  }
  // Install workers are joined before the engine and voz processes are stopped, because removals
  // keep deleting inside the test's folder on their own threads until then.
  void TearDown() override {
    // Removals delete on threads of their own, inside the test's folder.
    EXPECT_TRUE(engine::join_install_workers(std::chrono::seconds(60)));
    if (app_.backend) {
      for (EngineSlot* slot : {&app_.backend->engine, &app_.backend->voz}) {
        engine::stop_process(*slot->process);
      }
    }
  }

  // A Backend read from vars_ (with its speech engine on a free port).
  void rebuild() {
    // Replacing env_ destroys the previous Environment, so every pointer to it (app_.env and
    // status_sources.env) is reset here. A test that edits vars_ must call rebuild, or reassign
    // env_ and app_.env itself, before a command sees the change.
    env_ = std::make_unique<Environment>(Environment::from_map(vars_));
    app_.backend = make_backend(data(), *env_);
    // A fresh engine process on a free port gives each test's speech engine a port of its own.
    app_.backend->engine.process = engine::new_engine_process(free_port());
    app_.shell = &shell_;
    app_.runtime = &runtime_;
    app_.env = env_.get();
    app_.status_sources.env = env_.get();
    app_.open = [this](const std::string& target) {
      opened_.push_back(target);
      return open_result_;
    };
    // The default executable_ holds a space, an '&' and angle brackets; the login item test
    // compares the written entry with autostart_entry_text built from the same path.
    app_.executable = [this] { return base::Result<fs::path>(executable_); };
  }

  // "ok <json>" or "error <sentence>", from the table's own body.
  std::string run(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    // The row is found by name and its body is called directly with a reply callback that does
    // nothing, so the string is exactly what the body returned. "no body" and "no row" tell a row
    // without a body apart from an unknown name. A null value prints as "ok null"; tests take
    // substr(3) to parse the JSON after "ok ".
    for (const auto& row : command_table()) {
      if (row.name != command) continue;
      if (!row.body) return "no body";
      IpcCall call(command, args, row.window, [](IpcAnswer) {});
      IpcAnswer answer = row.body(app_, call);
      return answer ? "ok " + answer.value().dump() : "error " + answer.error();
    }
    return "no row";
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path data() const { return root_.path() / "data"; }

  // The speech engine as a development copy whose Python is `script`.
  void speech_dev_copy(const std::string& script) {
    // The development copy's interpreter is .venv-parakeet/bin/python inside dev-engine. Setting
    // HARLOWMERE_ENGINE_DEV_DIR and rebuilding makes the given script the program that starts as
    // the engine.
    const fs::path dev = root_.path() / "dev-engine";
    write_script(dev / ".venv-parakeet/bin/python", script);
    vars_["HARLOWMERE_ENGINE_DEV_DIR"] = dev.string();
    rebuild();
  }

  // A fake engine: counts its starts, prints the ready line and listens on
  // the port it is given ("--port N").
  std::string listening_engine() const {
    return "#!/bin/sh\necho start >> '" + (root_.path() / "starts").string() +
           "'\nexec /usr/bin/python3 -c 'import socket,sys,time\n"
           "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
           "s.bind((\"127.0.0.1\",int(sys.argv[1]))); s.listen()\n"
           "print(\"listening on ws://127.0.0.1:\"+sys.argv[1],flush=True); time.sleep(60)' "
           "\"$3\"\n";
  }
  // A missing starts file leaves the stream failed, so the count is 0, which tests read as "never
  // launched".
  int starts() const {
    std::ifstream in(root_.path() / "starts");
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  // Members are destroyed in reverse order, so app_, which points at env_, shell_ and runtime_,
  // goes before them, and root_ goes last, after everything that may still use its folder.
  TempFolder root_;
  std::map<std::string, std::string> vars_;
  std::unique_ptr<Environment> env_;
  platform::HeadlessShell shell_;
  core::Runtime runtime_{2, 2};
  AppHandle app_;
  std::vector<std::string> opened_;
  base::Status open_result_ = base::Status::success();
  fs::path executable_ = "/opt/Harlowmere & Co <x>/bin/harlowmere";
};

// The empty path opens the site itself, and only the exact names check.html and index.html are
// appended. A query, "..", a leading slash, another case or a trailing space is refused with the
// sentence, and nothing is opened.
TEST_F(PanelCommands, OpenInBrowserOpensOnlyItsThreeAddresses) {
  struct Case {
    const char* path;
    const char* answer;
    std::vector<std::string> opened;
  } cases[] = {
      {"", "ok null", {"https://site.example/app/"}},
      {"check.html", "ok null", {"https://site.example/app/check.html"}},
      {"index.html", "ok null", {"https://site.example/app/index.html"}},
      {"index.html?x", "error Not an address the app opens.", {}},
      {"../x", "error Not an address the app opens.", {}},
      {"/check.html", "error Not an address the app opens.", {}},
      {"CHECK.html", "error Not an address the app opens.", {}},
      {"check.html ", "error Not an address the app opens.", {}},
  };
  // opened_ is cleared for each case, so an empty expected list proves a refused path opened
  // nothing.
  for (const auto& c : cases) {
    opened_.clear();
    EXPECT_EQ(run("open_in_browser", {{"path", c.path}}), c.answer) << '"' << c.path << '"';
    EXPECT_EQ(opened_, c.opened) << '"' << c.path << '"';
  }
}

// The opener's failure sentence comes back unchanged as the error of both address pages and
// reveal_glossary.
TEST_F(PanelCommands, AFailingOpenerFailsEveryPageWithItsSentence) {
  const std::string sentence = "The desktop's opener (xdg-open) is not installed.";
  open_result_ = base::Status::failure(sentence);
  EXPECT_EQ(run("open_in_browser", {{"path", "check.html"}}), "error " + sentence);
  EXPECT_EQ(run("open_in_browser", {{"path", ""}}), "error " + sentence);
  EXPECT_EQ(run("reveal_glossary"), "error " + sentence);
}

TEST_F(PanelCommands, TheSiteOpensInItsInstalledWebApp) {
  const fs::path apps = home() / "Applications" / "Chrome Apps.localized";
  auto info_plist = [](const std::string& url) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleName</key><string>Other</string>"
           "<key>CrAppModeShortcutURL</key><string>" +
           url + "</string></dict></plist>\n";
  };
  root_.write("home/Applications/Chrome Apps.localized/Other.app/Contents/Info.plist",
              info_plist("https://other.example/"));
  root_.write("home/Applications/Chrome Apps.localized/Broken.app/Contents/Info.plist",
              "bplist00\x01\x02 binary");
  root_.write("home/Applications/Chrome Apps.localized/Site.app/Contents/Info.plist",
              info_plist(" https://site.example/app?from=&amp;pwa#top \n"));
  // Named like a web app folder but a file, and a folder of another name.
  root_.write("home/Applications/File Apps", "");
  // A Site.app with the exact URL, but under Tools, is not chosen: only the copy in the web app
  // folder is opened.
  root_.write("home/Applications/Tools/Site.app/Contents/Info.plist",
              info_plist("https://site.example/app/"));

  // For the web app, the target handed to the opener is the .app folder's path, not an address.
  EXPECT_EQ(run("open_in_browser", {{"path", ""}}), "ok null");
  EXPECT_EQ(opened_, std::vector<std::string>{(apps / "Site.app").string()});

  // An opener that cannot start the web app falls back to the address.
  opened_.clear();
  // calls counts opener calls: the first (the web app) fails and the second (the address)
  // succeeds. This proves the order is web app first, then the plain address.
  int calls = 0;
  app_.open = [&](const std::string& target) {
    opened_.push_back(target);
    return ++calls == 1 ? base::Status::failure("Permission denied") : base::Status::success();
  };
  EXPECT_EQ(run("open_in_browser", {{"path", ""}}), "ok null");
  EXPECT_EQ(opened_,
            (std::vector<std::string>{(apps / "Site.app").string(), "https://site.example/app/"}));

  // The check page always opens in the browser.
  opened_.clear();
  // check.html goes to the browser even though a matching web app is installed.
  EXPECT_EQ(run("open_in_browser", {{"path", "check.html"}}), "ok null");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://site.example/app/check.html"});
}

// Only a <string> directly under the top dict counts. Entities and numeric references are decoded,
// with numeric ones written as UTF-8, CDATA is kept raw and comments are skipped. Another type, a
// nested key, a missing key, binary, unclosed, mismatched or unknown-entity input, or an empty
// document all give nullopt.
TEST(PlistReader, TopLevelStrings) {
  std::string deep;
  // 200000 unclosed "<a>" tags make a 600000-byte tail after key D; the case expects nullopt
  // rather than a crash.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  const std::string head = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist PUBLIC \"x\" \"y\">\n";
  struct Case {
    const char* name;
    std::string xml;
    std::optional<std::string> value;
  } cases[] = {
      {"plain", head + "<plist><dict><key>K</key><string>v</string></dict></plist>", "v"},
      {"entities and references",
       "<plist version=\"1.0\"><dict><key>K</key><string>a&amp;b&lt;&gt;&quot;&apos;&#65;&#xfc;"
       "</string></dict></plist>",
       "a&b<>\"'A\xc3\xbc"},
      {"comments, CDATA, white space",
       "<!-- c -->\n<plist>\n <dict>\n  <key>X</key><integer>1</integer>\n  <!-- k -->\n"
       "  <key>K</key>\n  <string><![CDATA[<raw>]]>x</string>\n </dict>\n</plist>\n",
       "<raw>x"},
      {"empty string", "<plist><dict><key>K</key><string/></dict></plist>", ""},
      {"not a string", "<plist><dict><key>K</key><true/></dict></plist>", std::nullopt},
      {"only nested",
       "<plist><dict><key>D</key><dict><key>K</key><string>v</string></dict></dict></plist>",
       std::nullopt},
      {"missing", "<plist><dict><key>A</key><string>v</string></dict></plist>", std::nullopt},
      {"binary", "bplist00\xd1\x01\x02", std::nullopt},
      {"unclosed", "<plist><dict><key>K</key><string>v</string></dict>", std::nullopt},
      {"mismatched", "<plist><dict><key>K</key><string>v</strong></dict></plist>", std::nullopt},
      {"unknown entity", "<plist><dict><key>K</key><string>&nbsp;</string></dict></plist>",
       std::nullopt},
      {"empty", "", std::nullopt},
      // Deep enough to exhaust the stack of a reader that does not stop.
      {"too deep", "<plist><dict><key>K</key><string>v</string><key>D</key>" + deep, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plist_top_level_string(c.xml, "K"), c.value) << c.name;
  }
}

// The address is cut at the first '?' or '#', whichever comes first ("x#f?q" gives "x"), then
// trailing slashes go: ".../x//?q=1#f" becomes ".../x", and "///" becomes empty.
TEST(SiteMatchKey, CutsQueryFragmentAndSlashes) {
  EXPECT_EQ(site_match_key("https://a.example/x//?q=1#f"), "https://a.example/x");
  EXPECT_EQ(site_match_key("https://a.example/x#f?q"), "https://a.example/x");
  EXPECT_EQ(site_match_key("///"), "");
}

// nlohmann's default object keeps keys sorted, so folderHint always prints before path. path is
// the harlowmere-mcp file beside the executable when it exists, otherwise null.
TEST_F(PanelCommands, McpInfoFindsTheServerBesideTheProgram) {
  executable_ = root_.path() / "bin" / "harlowmere";
  const std::string hint = "\"folderHint\":\"" + data().string() + "\"";
  EXPECT_EQ(run("mcp_info"), "ok {" + hint + ",\"path\":null}");
  root_.write("bin/harlowmere-mcp", "");
  EXPECT_EQ(run("mcp_info"), "ok {" + hint + ",\"path\":\"" +
                                 (root_.path() / "bin/harlowmere-mcp").string() + "\"}");
  // A link that leads nowhere is no server.
  fs::remove(root_.path() / "bin/harlowmere-mcp");
  // fs::exists follows links, so a link to a missing target counts as no server and path stays
  // null.
  fs::create_symlink(root_.path() / "gone", root_.path() / "bin/harlowmere-mcp");
  EXPECT_EQ(run("mcp_info"), "ok {" + hint + ",\"path\":null}");
  // A failing executable lookup gives a null path, not an error, and the folder hint is still
  // given.
  app_.executable = [] { return base::Result<fs::path>::failure("No such file or directory"); };
  EXPECT_EQ(run("mcp_info"), "ok {" + hint + ",\"path\":null}");
}

// The file itself, not its folder: the one the services would read (here
// they do not run), made from the template when it is missing.
TEST_F(PanelCommands, RevealGlossaryOpensTheGlossaryFile) {
  // With no override, the glossary is data/glossary.json, created as a regular file before it is
  // handed to the opener.
  EXPECT_EQ(run("reveal_glossary"), "ok null");
  EXPECT_EQ(opened_, std::vector<std::string>{(data() / "glossary.json").string()});
  EXPECT_TRUE(fs::is_regular_file(data() / "glossary.json"));

  const fs::path own = root_.path() / "terms" / "ours.json";
  // The override's folder "terms" is not made beforehand, so the command creates the folders as
  // well as the file.
  vars_["HARLOWMERE_GLOSSARY_FILE"] = own.string();
  rebuild();
  opened_.clear();
  EXPECT_EQ(run("reveal_glossary"), "ok null");
  EXPECT_EQ(opened_, std::vector<std::string>{own.string()});
  EXPECT_TRUE(fs::is_regular_file(own));
}

TEST_F(PanelCommands, LoginItemOnAndOffWithStatus) {
  // The state is read through app_status, so these checks cover what the panel would show, not the
  // file alone.
  auto login_item = [&] { return app_status(*app_.backend, app_.status_sources)["loginItem"]; };
  const fs::path entry = home() / ".config/autostart/com.ostrovel.harlowmere.desktop";
  EXPECT_EQ(login_item(), false);
  EXPECT_EQ(run("set_login_item", {{"on", true}}), "ok null");
  EXPECT_EQ(login_item(), true);
  // The entry's text must equal autostart_entry_text built from the same id, name and executable_
  // path.
  EXPECT_EQ(
      base::read_file(entry).value(),
      platform::autostart_entry_text({"com.ostrovel.harlowmere", "Harlowmere Local", executable_}));
  EXPECT_FALSE(fs::exists(home() / "Library")) << "no Mac launch agent in a Linux home";
  EXPECT_EQ(run("set_login_item", {{"on", false}}), "ok null");
  EXPECT_EQ(login_item(), false);
  EXPECT_FALSE(fs::exists(entry));

  // With a directory in the entry's place, turning the item off fails with the system's own
  // sentence. Status still reports on, since something stands at the entry's path.
  fs::create_directories(entry);
  EXPECT_EQ(run("set_login_item", {{"on", false}}), "error Is a directory");
  EXPECT_EQ(login_item(), true);
}

TEST_F(PanelCommands, LoginItemWithoutHomeTouchesNothing) {
  // An empty and a relative HOME are both refused, for on and for off, with kLoginItemNeedsHome,
  // and status reports off.
  for (const char* home : {"", "relative"}) {
    vars_["HOME"] = home;
    rebuild();
    for (bool on : {true, false}) {
      EXPECT_EQ(run("set_login_item", {{"on", on}}),
                "error " + std::string(platform::kLoginItemNeedsHome));
    }
    EXPECT_EQ(app_status(*app_.backend, app_.status_sources)["loginItem"], false);
  }
  // With HOME unset as well, the command fails the same way and the home folder is never created.
  vars_.erase("HOME");
  rebuild();
  EXPECT_EQ(run("set_login_item", {{"on", true}}),
            "error " + std::string(platform::kLoginItemNeedsHome));
  EXPECT_FALSE(fs::exists(root_.path() / "home"));
}

TEST_F(PanelCommands, AProgramPathTheSystemCannotTellFailsWithItsText) {
  // The lookup's failure text becomes the command's error unchanged.
  app_.executable = [] { return base::Result<fs::path>::failure("No such file or directory"); };
  EXPECT_EQ(run("set_login_item", {{"on", true}}), "error No such file or directory");
  EXPECT_FALSE(fs::exists(home() / "Library"));
}

// A folder that never existed is removed successfully. An inner symlink is removed without being
// followed, and a symlink standing in the folder's place is removed alone; outside/keep survives
// both.
TEST_F(PanelCommands, RemoveDeletesOnlyTheEnginesOwnFolder) {
  const fs::path folder = data() / "voz";
  const fs::path outside = root_.path() / "outside";
  root_.write("outside/keep", "mine");

  // Never created.
  EXPECT_EQ(run("remove_voz"), "ok null");

  // A folder with an inner link to outside: the link goes, outside stays.
  root_.write("data/voz/sub/file", "x");
  fs::create_directory_symlink(outside, folder / "sub" / "link");
  EXPECT_EQ(run("remove_voz"), "ok null");
  // exists(symlink_status(...)) looks at the path itself, so it is false only when not even a
  // dangling link is left.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(base::read_file(outside / "keep").value(), "mine");

  // A link in the folder's place: only the link goes.
  fs::create_directories(data());
  fs::create_directory_symlink(outside, folder);
  EXPECT_EQ(run("remove_voz"), "ok null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(base::read_file(outside / "keep").value(), "mine");
}

// Gigabytes take a while to delete: the remove command answers before they
// are gone, so the dispatcher runs the next command (the panel's status
// refresh) at once, and that status says the engine is being removed.
TEST_F(PanelCommands, RemoveAnswersAtOnceAndTheStatusSaysWhileItDeletes) {
  // installed.json marked complete makes status report the engine installed before the removal.
  root_.write("data/engine/installed.json", R"({"complete":true,"runtime":"onnxruntime"})");
  root_.write("data/engine/venv-parakeet/bin/python", "x");
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  app_.remove_tree = [&](const fs::path& tree) {
    {
      std::unique_lock lock(mutex);
      // Bounded only so that a remove that waits for its deletion fails
      // this test instead of hanging it.
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    }
    return engine::remove_tree(tree);
  };

  // The answer comes while the deletion is still held, yet data/engine is already gone from its
  // place and status reports removing with installed false.
  EXPECT_EQ(run("remove_engine"), "ok null");
  const auto during = nlohmann::json::parse(run("status").substr(3))["engine"];
  EXPECT_EQ(during["removing"], true);
  EXPECT_EQ(during["installed"], false);
  EXPECT_FALSE(fs::exists(data() / "engine"));
  {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  // Status is polled until removing turns false, which happens only after the held deletion
  // finishes.
  ASSERT_TRUE(harlowmere::testing::wait_until([&] {
    return nlohmann::json::parse(run("status").substr(3))["engine"]["removing"] == false;
  }));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(data())) left.push_back(entry.path());
  // gtest streams the message only on failure, so left.front() is evaluated only when left is not
  // empty.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(PanelCommands, RemoveOfADevelopmentCopyStopsAndClearsButKeepsTheFolder) {
  speech_dev_copy(listening_engine());
  const fs::path dev = root_.path() / "dev-engine";
  root_.write("data/engine/models", "m");
  // The install progress is set to a finished state, so the reset to an empty InstallProgress
  // afterwards is visible.
  app_.backend->engine.install->with([](engine::InstallProgress& p) {
    p.done = true;
    p.message = "Installed";
    p.of = 9;
  });
  ASSERT_EQ(run("start_engine"), "ok null");
  // For a development copy, remove stops the engine and clears its install progress but refuses,
  // and it deletes neither the copy nor data/engine/models.
  EXPECT_EQ(run("remove_engine"),
            "error This is a development copy of the engine; it is not removed.");
  EXPECT_EQ(engine::engine_state(*app_.backend->engine.process), engine::EngineRun::stopped);
  EXPECT_EQ(app_.backend->engine.install->get(), engine::InstallProgress{});
  EXPECT_TRUE(fs::exists(dev / ".venv-parakeet/bin/python"));
  EXPECT_TRUE(fs::exists(data() / "engine/models"));
}

TEST_F(PanelCommands, RemoveWhileAnInstallRunsChangesNothing) {
  speech_dev_copy(listening_engine());
  root_.write("data/engine/half-installed", "x");
  ASSERT_EQ(run("start_engine"), "ok null");
  // While an install runs, remove is refused before anything else: progress, the running engine
  // and the half-installed file are all left as they were.
  app_.backend->engine.install->with([](engine::InstallProgress& p) {
    p.running = true;
    p.message = "Starting";
  });
  const auto before = app_.backend->engine.install->get();
  EXPECT_EQ(run("remove_engine"), "error " + std::string(engine::kRemoveWhileInstalling));
  EXPECT_EQ(app_.backend->engine.install->get(), before);
  EXPECT_NE(engine::engine_state(*app_.backend->engine.process), engine::EngineRun::stopped);
  EXPECT_TRUE(fs::exists(data() / "engine/half-installed"));
}

// An engine that cannot run on the machine is never installed: nothing is
// downloaded, the slot stays as it was.
TEST_F(PanelCommands, InstallRefusesAnEngineThatCannotRunHere) {
  // On linux x86_64, Phonon and VibeVoice are refused with the same sentence naming each engine;
  // on riscv64, voz is refused. Install progress stays empty and no phonon folder appears.
  app_.status_sources.machine = {"linux", "x86_64"};
  for (const char* command : {"install_phonon", "install_vibevoice"}) {
    const std::string name = std::string(command) == "install_phonon" ? "Phonon" : "VibeVoice";
    EXPECT_EQ(run(command),
              "error " + name + " needs a Mac with Apple silicon; it cannot run on this computer.");
  }
  EXPECT_EQ(app_.backend->phonon.install->get(), engine::InstallProgress{});
  EXPECT_EQ(app_.backend->vibevoice.install->get(), engine::InstallProgress{});
  EXPECT_FALSE(fs::exists(data() / "phonon"));

  app_.status_sources.machine = {"linux", "riscv64"};
  EXPECT_EQ(run("install_voz", {{"engines", {"voz"}}}),
            "error The Vaz + Iru service needs a 64-bit Intel, AMD or ARM processor (x86_64 or "
            "aarch64); it cannot run on this computer.");
  EXPECT_EQ(app_.backend->voz.install->get(), engine::InstallProgress{});
}

TEST_F(PanelCommands, CancelWithoutAnInstallChangesNothing) {
  // Cancelling with no install running succeeds and changes nothing, while an unknown engine name
  // is refused with the list of valid ones.
  EXPECT_EQ(run("cancel_install", {{"engine", "voz"}}), "ok null");
  EXPECT_EQ(app_.backend->voz.install->get(), engine::InstallProgress{});
  EXPECT_EQ(run("cancel_install", {{"engine", "parakeet"}}),
            "error There is no such engine to cancel. Use \"engine\", \"voz\", \"vibevoice\" or "
            "\"phonon\".");
}

// With a foreign listener on the engine's port, start is refused and the script never runs (starts
// stays 0). Once the listener is gone, the same start succeeds.
TEST_F(PanelCommands, StartRefusesAForeignListenerThenStartsOnceItLeaves) {
  speech_dev_copy(listening_engine());
  auto foreign = std::make_unique<Listener>();
  app_.backend->engine.process = engine::new_engine_process(foreign->port());
  EXPECT_EQ(run("start_engine"),
            "error Something else is already using the engine's port (8765), probably an engine "
            "you started by hand. Stop it first.");
  EXPECT_EQ(starts(), 0);
  foreign.reset();
  EXPECT_EQ(run("start_engine"), "ok null");
  const std::uint16_t port = app_.backend->engine.process->port();
  // Ready once its line is read, which comes after it took the port (the port
  // alone answers before the line reaches the log).
  ASSERT_TRUE(harlowmere::testing::wait_until([&] {
    return engine::engine_state(*app_.backend->engine.process) == engine::EngineRun::ready;
  }));
  ASSERT_TRUE(engine::port_in_use(port));
  // Ours answers on the port now: a second start is no refusal and no second child.
  EXPECT_EQ(run("start_engine"), "ok null");
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(run("stop_engine"), "ok null");
  EXPECT_EQ(engine::engine_state(*app_.backend->engine.process), engine::EngineRun::stopped);
  // The log keeps the ready line, port included, after the engine has been stopped.
  EXPECT_EQ(run("engine_log"), "ok [\"listening on ws://127.0.0.1:" + std::to_string(port) + "\"]");
}

TEST_F(PanelCommands, OverlayEngineStartsOnlyAnInstalledEngine) {
  const std::string stopped =
      "ok {\"error\":null,\"installed\":false,\"last\":null,\"listening\":false,"
      "\"run\":\"stopped\"}";
  // With nothing installed, a start request is ignored: installed is false and the run stays
  // stopped.
  EXPECT_EQ(run("overlay_engine", {{"start", true}}), stopped);

  speech_dev_copy(listening_engine());
  {
    // Something else answers on the port: nothing is started, nothing is last.
    Listener foreign;
    // The fixture's process is saved and put back, so the rest of the test uses its free port, not
    // the foreign one.
    auto process = app_.backend->engine.process;
    app_.backend->engine.process = engine::new_engine_process(foreign.port());
    // listening only reports that the port answers; run stays stopped and last stays null, because
    // nothing was started.
    EXPECT_EQ(run("overlay_engine", {{"start", true}}),
              "ok {\"error\":null,\"installed\":true,\"last\":null,\"listening\":true,"
              "\"run\":\"stopped\"}");
    EXPECT_EQ(starts(), 0);
    app_.backend->engine.process = process;
  }
  // The first answer comes before the engine is ready, so run is already past stopped while last
  // is still null.
  const auto first = nlohmann::json::parse(run("overlay_engine", {{"start", true}}).substr(3));
  EXPECT_EQ(first["installed"], true);
  EXPECT_EQ(first["error"], nullptr);
  EXPECT_NE(first["run"], "stopped");
  EXPECT_EQ(first["last"], nullptr);
  // Polling with start false only reads the state, so the wait itself launches nothing and starts
  // ends at 1.
  ASSERT_TRUE(harlowmere::testing::wait_until([&] {
    auto state = nlohmann::json::parse(run("overlay_engine", {{"start", false}}).substr(3));
    return state["run"] == "ready" && state["listening"] == true;
  }));
  EXPECT_EQ(starts(), 1);
}

TEST_F(PanelCommands, OverlayEngineTellsTheLastLineOfACrashedEngine) {
  // The script prints two lines and exits with 3; last must be its final output line, "no model
  // here".
  speech_dev_copy("#!/bin/sh\necho 'loading'\necho 'no model here'\nexit 3\n");
  run("overlay_engine", {{"start", true}});
  nlohmann::json state;
  ASSERT_TRUE(harlowmere::testing::wait_until([&] {
    state = nlohmann::json::parse(run("overlay_engine", {{"start", false}}).substr(3));
    return state["run"] == "stopped" && state["last"] == "no model here";
  })) << state.dump();
  EXPECT_EQ(state["listening"], false);
  EXPECT_EQ(state["installed"], true);
}

// The panel's Start answers before the engine has failed; the status it reads
// next carries the engine's own sentence, until the user stops or starts it.
TEST_F(PanelCommands, StatusCarriesTheLastLineOfAnEngineThatEndedWhileStarting) {
  // The sentence reaches status as last while run is stopped. stop_engine clears last from status,
  // yet the log keeps both lines.
  const std::string sentence =
      "The speech model is missing from the engine's folder, so the engine cannot start.";
  speech_dev_copy("#!/bin/sh\necho 'loading'\necho \"" + sentence + "\"\nexit 1\n");
  ASSERT_EQ(run("start_engine"), "ok null");
  nlohmann::json engine;
  ASSERT_TRUE(harlowmere::testing::wait_until([&] {
    engine = nlohmann::json::parse(run("status").substr(3))["engine"];
    return engine["last"] == sentence;
  })) << engine.dump();
  EXPECT_EQ(engine["run"], "stopped");
  EXPECT_EQ(engine["installed"], true);

  EXPECT_EQ(run("stop_engine"), "ok null");
  EXPECT_EQ(nlohmann::json::parse(run("status").substr(3))["engine"]["last"], nullptr);
  EXPECT_EQ(run("engine_log"), "ok [\"loading\",\"" + sentence + "\"]") << "the log keeps it";
}

// Even for a development copy, reveal_engine creates and opens data/engine, not the dev folder;
// reveal_phonon opens data/phonon.
TEST_F(PanelCommands, RevealCreatesTheDataFolderCopyAndOpensIt) {
  speech_dev_copy(listening_engine());
  EXPECT_EQ(run("reveal_engine"), "ok null");
  EXPECT_TRUE(fs::is_directory(data() / "engine"));
  EXPECT_EQ(run("reveal_phonon"), "ok null");
  EXPECT_EQ(opened_,
            (std::vector<std::string>{(data() / "engine").string(), (data() / "phonon").string()}));
}

TEST_F(PanelCommands, PhoneCommandsWithoutServices) {
  // With no services, phone_test is an error, while phone_viewers simply answers 0.
  EXPECT_EQ(run("phone_test"), "error The services are not running.");
  EXPECT_EQ(run("phone_viewers"), "ok 0");
}

TEST_F(PanelCommands, PhoneTestFeedsTheTestRoomAndSetLanReportsItsRestart) {
  // held keeps its port busy for the whole test, so a later restart onto it must fail.
  Listener held;
  vars_["HARLOWMERE_PORT"] = std::to_string(free_port());
  rebuild();
  // Turning LAN off restarts the services on the free HARLOWMERE_PORT; the answer reports ok with
  // no error.
  ASSERT_EQ(run("set_lan", {{"on", false}}), "ok {\"error\":null,\"ok\":true}");
  const std::string port = vars_["HARLOWMERE_PORT"];
  const std::string local =
      "ok {\"directLink\":false,\"lan\":false,\"room\":\"setup-test-room-0001\",\"urls\":["
      "\"http://127.0.0.1:" +
      port + "/follow/setup-test-room-0001\"]}";
  EXPECT_EQ(run("phone_test"), local);
  // Repeating the test reuses the same room: the relay still holds exactly one.
  EXPECT_EQ(run("phone_test"), local) << "the room is reused";
  auto handle = app_.backend->services.services.get();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->state().relay->room_count(), 1u);
  EXPECT_EQ(run("phone_viewers"), "ok 0");

  // A restart onto a port that another program holds: the answer says so and
  // the flag stays.
  vars_["HARLOWMERE_PORT"] = std::to_string(held.port());
  // env_ is replaced without rebuild, so the backend keeps its running services and LAN flag while
  // set_lan reads the new port through app_.env.
  env_ = std::make_unique<Environment>(Environment::from_map(vars_));
  app_.env = env_.get();
  const std::string refused = run("set_lan", {{"on", true}});
  // The refusal comes back as an ok answer carrying ok false and the sentence. The LAN flag stays
  // on and the services are gone, so phone_test then reports them not running.
  EXPECT_EQ(refused, "ok {\"error\":\"The services could not start on port " +
                         std::to_string(held.port()) +
                         " (is another program using it?).\",\"ok\":false}");
  EXPECT_TRUE(app_.backend->services.lan.get());
  EXPECT_EQ(run("phone_test"), "error The services are not running.");
}

// Services that are not listening anywhere: only their state is used.
std::shared_ptr<core::ServicesHandle> handle_for(const std::string& host, std::uint32_t max_rooms) {
  // The state is built without binding: port 8781 only appears in the URLs, and max_rooms caps the
  // relay's rooms.
  core::ServicesConfig config;
  config.host = host;
  config.port = 8781;
  config.limits.max_rooms = max_rooms;
  return std::make_shared<core::ServicesHandle>(core::ServicesState::create(config),
                                                std::make_shared<core::ConnectionRegistry>());
}

TEST_F(PanelCommands, PhoneTestOnAFullRelayAndOnAllInterfaces) {
  // With a cap of 0 rooms, the test room cannot be made: the command refuses and no room exists.
  app_.backend->services.services.set(handle_for("127.0.0.1", 0));
  EXPECT_EQ(run("phone_test"), "error The relay has no room for a test.");
  EXPECT_EQ(app_.backend->services.services.get()->state().relay->room_count(), 0u);

  auto lan = handle_for("0.0.0.0", 1);
  app_.backend->services.services.set(lan);
  const std::string first = run("phone_test");
  ASSERT_EQ(first.substr(0, 3), "ok ");
  const auto answer = nlohmann::json::parse(first.substr(3));
  EXPECT_EQ(answer["lan"], true);
  for (const auto& url : answer["urls"]) {
    const std::string text = url.get<std::string>();
    EXPECT_TRUE(text.starts_with("http://") && text.ends_with(":8781/follow/setup-test-room-0001"))
        << text;
    EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  }
  // The full relay still serves the test room it has.
  EXPECT_EQ(run("phone_test"), first);
  EXPECT_EQ(lan->state().relay->room_count(), 1u);
}

}  // namespace
}  // namespace harlowmere::app
