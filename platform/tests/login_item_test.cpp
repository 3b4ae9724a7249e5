/*
 * Tests the desktop autostart entry used as a login item. autostart_entry_path places it under an
 * absolute XDG_CONFIG_HOME, or else under HOME's .config, and refuses when HOME is unusable.
 * desktop_exec_argument quotes the executable for the Exec key. set_login_item writes the entry or
 * removes it. Each test builds its own Environment from a map, so the real home is never used.
 * GLib itself, run through python3, confirms that a desktop would start exactly the given program.
 */
#include "login/login_item.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "temp_folder.h"

namespace harlowmere::platform {
namespace {

namespace fs = std::filesystem;
using base::Environment;
using harlowmere::testing::TempFolder;

// The entry file is named after this id, with ".desktop" appended.
constexpr char kId[] = "com.ostrovel.harlowmere";

// The spec holds the id, the display name and the executable path.
LoginItemSpec spec_for(const fs::path& exe) { return {kId, "Harlowmere Local", exe}; }

// Runs Debian's python3 with `script`, the file to read in CHECK_FILE, and
// gives what it prints.
std::string python(const std::string& script, const fs::path& file) {
  ::setenv("CHECK_FILE", file.c_str(), 1);
  // The script is wrapped in single quotes, so it must contain none of its own. 2>&1 brings a
  // failed Python assertion's message into the compared output.
  const std::string command = "/usr/bin/python3 -c '" + script + "' 2>&1";
  std::string out;
  // If popen fails, the result is an empty string, which no expected path equals.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  ::unsetenv("CHECK_FILE");
  return out;
}

// What a desktop starts from the entry: GLib's key-file reader, then the
// "%%" field code, then the Exec argument unquoted as GLib does.
std::string glib_exec_program(const fs::path& entry) {
  // The "%%" field code is turned back into "%" before GLib splits Exec into argv. Exactly one
  // argument must result, and it is written out as raw bytes to compare with the path.
  return python(
      "import os,sys,gi\n"
      "gi.require_version(\"GLib\",\"2.0\")\n"
      "from gi.repository import GLib\n"
      "k=GLib.KeyFile()\n"
      "k.load_from_file(os.environ[\"CHECK_FILE\"],GLib.KeyFileFlags.NONE)\n"
      "g=\"Desktop Entry\"\n"
      "assert k.get_string(g,\"Type\")==\"Application\"\n"
      "assert k.get_string(g,\"Name\")==\"Harlowmere Local\"\n"
      "assert k.get_boolean(g,\"X-GNOME-Autostart-enabled\")\n"
      "ok,argv=GLib.shell_parse_argv(k.get_string(g,\"Exec\").replace(\"%%\",\"%\"))\n"
      "assert len(argv)==1,argv\n"
      "sys.stdout.buffer.write(argv[0].encode())",
      entry);
}

TEST(LoginItem, ExecArgumentQuoting) {
  struct Case {
    const char* name;
    const char* path;
    const char* exec;
  } cases[] = {
      {"plain", "/usr/bin/harlowmere", "/usr/bin/harlowmere"},
      {"percent only", "/opt/100%/hm", "/opt/100%%/hm"},
      {"space", "/opt/a b/hm", "\"/opt/a b/hm\""},
      {"escaped four", "/o/\"`$\\/hm", "\"/o/\\\"\\`\\$\\\\/hm\""},
      {"reserved but unescaped", "/o/'~|&;*?#()<>/hm", "\"/o/'~|&;*?#()<>/hm\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.path), c.exec) << c.name;
}

TEST(LoginItem, TheDesktopFindsTheProgram) {
  TempFolder root;
  const std::string odd_paths[] = {
      "/opt/A & B <x>/\xc3\xbc"
      "ber Harlowmere/harlowmere",
      "/opt/100% \"sure\" $HOME `x` back\\slash/harlowmere",
  };
  for (const auto& exe : odd_paths) {
    // Every path reuses the same root, so the second run also checks that an existing entry is
    // overwritten.
    auto env = Environment::from_map({{"HOME", root.path().string()}});
    ASSERT_TRUE(set_login_item(true, spec_for(exe), env).ok());
    EXPECT_EQ(glib_exec_program(*autostart_entry_path(env, kId)), exe);
  }
}

TEST(LoginItem, OnTwiceRewritesAndOffTwiceSucceeds) {
  TempFolder root;
  auto env = Environment::from_map({{"HOME", root.path().string()}});
  const fs::path entry = root.path() / ".config/autostart/com.ostrovel.harlowmere.desktop";
  ASSERT_EQ(autostart_entry_path(env, kId), entry);

  // Turning the item on a second time rewrites the entry with the newer executable.
  ASSERT_TRUE(set_login_item(true, spec_for("/first/hm"), env).ok());
  ASSERT_TRUE(set_login_item(true, spec_for("/second/hm"), env).ok());
  // autostart_entry_text gives exactly the bytes written, which the next check spells out.
  EXPECT_EQ(base::read_file(entry).value(), autostart_entry_text(spec_for("/second/hm")));
  EXPECT_EQ(base::read_file(entry).value(),
            "[Desktop Entry]\nType=Application\nName=Harlowmere Local\nExec=/second/hm\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Renamed into place: no temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
            1);
  // A Linux home gets no Mac launch agent: the entry is the only file made.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(root.path()),
                          fs::recursive_directory_iterator()),
            3)
      << ".config, autostart and the entry";
  EXPECT_FALSE(fs::exists(root.path() / "Library"));

  // Turning the item off needs only the id. An empty name and an empty path are enough.
  ASSERT_TRUE(set_login_item(false, {kId, "", {}}, env).ok());
  EXPECT_FALSE(fs::exists(entry));
  // Turning off an entry that is already gone still succeeds.
  EXPECT_TRUE(set_login_item(false, {kId, "", {}}, env).ok());
}

TEST(LoginItem, AFolderInPlaceOfTheEntryIsNotDeleted) {
  TempFolder root;
  auto env = Environment::from_map({{"HOME", root.path().string()}});
  const fs::path entry = *autostart_entry_path(env, kId);
  fs::create_directories(entry);
  // A folder at the entry's path makes removal fail with the system's error text, and the folder
  // is left in place.
  auto off = set_login_item(false, {kId, "", {}}, env);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(entry));

  // Writing the entry over that folder also fails, and the folder survives.
  auto on = set_login_item(true, spec_for("/x/hm"), env);
  ASSERT_FALSE(on.ok());
  EXPECT_TRUE(fs::is_directory(entry));
}

TEST(LoginItem, ConfigFolderFromXdgOnlyWhenAbsolute) {
  struct Case {
    const char* xdg;
    const char* entry;
  } cases[] = {
      {"/cfg", "/cfg/autostart/com.ostrovel.harlowmere.desktop"},
      {"cfg", "/home/u/.config/autostart/com.ostrovel.harlowmere.desktop"},
      {"", "/home/u/.config/autostart/com.ostrovel.harlowmere.desktop"},
  };
  for (const auto& c : cases) {
    auto env = Environment::from_map({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", c.xdg}});
    EXPECT_EQ(autostart_entry_path(env, kId), fs::path(c.entry)) << c.xdg;
  }
}

TEST(LoginItem, WithoutAUsableHomeNothingIsTouched) {
  TempFolder root;
  const fs::path old_dir = fs::current_path();
  // The working folder becomes root, so a write to any relative path would land in root and fail
  // the final emptiness check.
  fs::current_path(root.path());
  const std::map<std::string, std::string> homes[] = {
      {},
      {{"HOME", ""}},
      {{"HOME", "relative/home"}},
      {{"HOME", "\xff/bad"}},
  };
  for (const auto& vars : homes) {
    auto with_xdg = vars;
    with_xdg["XDG_CONFIG_HOME"] = (root.path() / "cfg").string();
    auto env = Environment::from_map(with_xdg);
    // Even with an absolute XDG_CONFIG_HOME, no path is given when HOME is unusable.
    EXPECT_FALSE(autostart_entry_path(env, kId));
    for (bool on : {true, false}) {
      auto status = set_login_item(on, spec_for("/x/hm"), env);
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), kLoginItemNeedsHome);
    }
  }
  fs::current_path(old_dir);
  EXPECT_TRUE(fs::is_empty(root.path()));
}

}  // namespace
}  // namespace harlowmere::platform
