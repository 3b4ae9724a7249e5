/*
 * Installs a desktop entry and its icon under a user's data folder, then reads the entry back
 * through GLib's key-file parser in a Python subprocess, so quoting of unusual program paths is
 * judged by a real reader rather than by comparing strings. Other tests check four things: a
 * repeat install with the same inputs keeps both files' inodes, while changed inputs replace them;
 * how HOME and XDG_DATA_HOME choose the data folder; and that a directory standing where the entry
 * belongs yields an error naming that path.
 */
#include "login/desktop_entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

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

constexpr char kEntryId[] = "com.ostrovel.harlowmere";

// Builds the same spec for any program path, with three actions whose ids, names and arguments the
// GLib test expects back unchanged.
DesktopEntrySpec entry_spec_for(const fs::path& exe) {
  return {kEntryId,
          "Harlowmere Local",
          "Live subtitles and transcription",
          exe,
          {{"setup", "Setup and checks", "--action=setup"},
           {"lan", "Let phones on my network follow", "--action=lan"},
           {"quit", "Quit", "--action=quit"}}};
}

// What a desktop reads from the entry with GLib's key-file reader: the main
// group's Name, Icon and program, then per action its name and arguments
// (each Exec with "%%" made "%" and unquoted as GLib does), one per line.
std::string glib_reading(const fs::path& entry) {
  ::setenv("CHECK_FILE", entry.c_str(), 1);
  // Prints Type, Name, Icon and the main Exec's argv joined with "|", then one line per id in
  // Actions; the entry path arrives through CHECK_FILE, so it never needs quoting inside the shell
  // command.
  const std::string script =
      "import os,sys,gi\n"
      "gi.require_version(\"GLib\",\"2.0\")\n"
      "from gi.repository import GLib\n"
      "k=GLib.KeyFile()\n"
      "k.load_from_file(os.environ[\"CHECK_FILE\"],GLib.KeyFileFlags.NONE)\n"
      "g=\"Desktop Entry\"\n"
      "def argv(group):\n"
      "  return GLib.shell_parse_argv(k.get_string(group,\"Exec\").replace(\"%%\",\"%\"))[1]\n"
      "out=[k.get_string(g,\"Type\"),k.get_string(g,\"Name\"),k.get_string(g,\"Icon\"),"
      "\"|\".join(argv(g))]\n"
      "for a in k.get_string_list(g,\"Actions\"):\n"
      "  out.append(a+\": \"+k.get_string(\"Desktop Action \"+a,\"Name\")+\": \"+"
      "\"|\".join(argv(\"Desktop Action \"+a)))\n"
      "sys.stdout.buffer.write(\"\\n\".join(out).encode())";
  // The script is wrapped in single quotes and therefore must contain none itself; stderr is
  // merged so that a Python traceback appears in the failed comparison instead of vanishing.
  const std::string command = "/usr/bin/python3 -c '" + script + "' 2>&1";
  std::string out;
  // If popen fails, the reading stays empty and the comparison fails instead of the test crashing.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  ::unsetenv("CHECK_FILE");
  return out;
}

TEST(DesktopEntry, GLibReadsTheProgramAndEveryActionBack) {
  // The second path mixes a percent sign, double quotes, a dollar sign, backticks, a backslash and
  // non-ASCII bytes, and each must be escaped in Exec for GLib's argv parse to return the path
  // unchanged.
  const std::string odd_paths[] = {
      "/usr/bin/harlowmere",
      "/opt/100% \"sure\" $HOME `x` back\\slash/\xc3\xbc"
      "ber/harlowmere",
  };
  for (const auto& exe : odd_paths) {
    TempFolder root;
    // With only HOME set, files go under HOME/.local/share, and the icon goes to the hicolor
    // folder named by the size, 128x128 here.
    auto env = Environment::from_map({{"HOME", root.path().string()}});
    ASSERT_TRUE(install_desktop_entry(entry_spec_for(exe), "PNG", 128, env).ok());
    const fs::path share = root.path() / ".local/share";
    const fs::path icon = share / "icons/hicolor/128x128/apps/com.ostrovel.harlowmere.png";
    EXPECT_EQ(base::read_file(icon).value(), "PNG");
    // Expected: the type, the name, the icon's absolute path, the program alone, then each action
    // as program|--action=<id>; a failure prints the path under test.
    EXPECT_EQ(glib_reading(share / "applications/com.ostrovel.harlowmere.desktop"),
              "Application\nHarlowmere Local\n" + icon.string() + "\n" + exe +
                  "\nsetup: Setup and checks: " + exe +
                  "|--action=setup\nlan: Let phones on my network follow: " + exe +
                  "|--action=lan\nquit: Quit: " + exe + "|--action=quit")
        << exe;
  }
}

TEST(DesktopEntry, WrittenWhenMissingOrOutOfDateAndLeftAloneWhenCurrent) {
  TempFolder root;
  auto env = Environment::from_map(
      {{"HOME", root.path().string()}, {"XDG_DATA_HOME", (root.path() / "data").string()}});
  const fs::path entry = root.path() / "data/applications/com.ostrovel.harlowmere.desktop";
  const fs::path icon = root.path() / "data/icons/hicolor/64x64/apps/com.ostrovel.harlowmere.png";
  // A changed inode shows a file was replaced by a new file rather than left alone; 0 stands for a
  // missing file.
  auto inode = [](const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };

  ASSERT_TRUE(install_desktop_entry(entry_spec_for("/old/hm"), "old icon", 64, env).ok());
  const auto entry_inode = inode(entry);
  const auto icon_inode = inode(icon);
  // Same spec and same icon bytes, so both inodes must stay the same.
  ASSERT_TRUE(install_desktop_entry(entry_spec_for("/old/hm"), "old icon", 64, env).ok());
  EXPECT_EQ(inode(entry), entry_inode) << "an up-to-date entry is not rewritten";
  EXPECT_EQ(inode(icon), icon_inode) << "an up-to-date icon is not rewritten";

  // The program moved and its icon changed: both are replaced, by rename.
  ASSERT_TRUE(install_desktop_entry(entry_spec_for("/new/hm"), "new icon", 64, env).ok());
  // The written entry must equal desktop_entry_text for the new spec and icon path exactly.
  EXPECT_EQ(base::read_file(entry).value(), desktop_entry_text(entry_spec_for("/new/hm"), icon));
  EXPECT_EQ(base::read_file(icon).value(), "new icon");
  EXPECT_NE(inode(entry), entry_inode);
  // Only the entry remains in the applications folder, so the replacement left no temporary file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
            1);
}

// XDG_DATA_HOME counts only when absolute, otherwise HOME/.local/share is used; with HOME missing
// or relative there is no data home at all, even when XDG_DATA_HOME is absolute.
TEST(DesktopEntry, DataFolderFromXdgOnlyWhenAbsolute) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<fs::path> data_home;
  } cases[] = {
      {"absolute", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}}, fs::path("/d")},
      {"relative", {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "d"}}, fs::path("/home/u/.local/share")},
      {"unset", {{"HOME", "/home/u"}}, fs::path("/home/u/.local/share")},
      {"no home", {{"XDG_DATA_HOME", "/d"}}, std::nullopt},
      {"relative home", {{"HOME", "u"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_data_home(Environment::from_map(c.vars)), c.data_home) << c.name;
  }
}

TEST(DesktopEntry, AFolderInPlaceOfTheEntryFailsWithItsPath) {
  TempFolder root;
  auto env = Environment::from_map({{"HOME", root.path().string()}});
  const fs::path entry = root.path() / ".local/share/applications/com.ostrovel.harlowmere.desktop";
  // A directory at the entry's own path cannot be overwritten by a file.
  fs::create_directories(entry);
  auto installed = install_desktop_entry(entry_spec_for("/x/hm"), "PNG", 128, env);
  ASSERT_FALSE(installed.ok());
  // rfind(..., 0) == 0 checks that the error begins with the app name, "could not write" and the
  // entry path; the directory must survive the failed install.
  EXPECT_EQ(installed.error().rfind("Harlowmere Local could not write " + entry.string(), 0), 0u)
      << installed.error();
  EXPECT_TRUE(fs::is_directory(entry));
}

}  // namespace
}  // namespace harlowmere::platform
