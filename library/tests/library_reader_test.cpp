/*
 * Tests for loading a library of meeting files: which files a folder walk picks, which files parse
 * as meetings, and how bubbles, people, titles, start times and summaries are read. They also
 * cover the order of the loaded library, exact id lookup, calendar date formatting and lossy UTF-8
 * repair. Most tests build files in a TestFolder, call load_library or list_meeting_files on its
 * path, and compare the resulting ids or fields. Other tests call parse_meeting or
 * parse_bubble_json directly on a string. meeting_json gives a document these tests treat as
 * loadable, with extra keys spliced in by its first argument.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "library/meeting.h"
#include "library_test_folder.h"

namespace harlowmere::library {
namespace {

using testing::meeting_json;
using testing::TestFolder;

// Keeps the ids in the order the library returns them, so comparing this vector checks order as
// well as membership.
std::vector<std::string> ids(const std::vector<Meeting>& meetings) {
  std::vector<std::string> out;
  for (const auto& m : meetings) out.push_back(m.id);
  return out;
}

TEST(LibraryFolderWalk, TakesJsonFilesOfTheFolderAndItsDirectSubfolders) {
  TestFolder lib;
  const std::string good = meeting_json(R"("timelineStart":0)");
  lib.write("upper.JSON", good);
  lib.write("plain.json", good);
  lib.write(".hidden.json", good);
  lib.write("notes.txt", good);
  lib.write("json", good);
  lib.write("sub/inner.json", good);
  lib.write("sub/deeper/too_deep.json", good);
  lib.write(".dotfolder/skipped.json", good);
  lib.write("folder.json/inside.json", good);  // a folder, even with that name
  EXPECT_EQ(ids(load_library(lib.path())),
            (std::vector<std::string>{"folder.json/inside.json", "plain.json", "sub/inner.json",
                                      "upper.JSON"}));
}

// Comparing part by part puts the folder "a" before "a-b.json", because "a" is a prefix of it. A
// plain byte compare would put "a-b.json" first, since '-' sorts before '/'. Then "a-b.json"
// precedes "a.json" because '-' is less than '.'.
TEST(LibraryFolderWalk, PutsCandidatesInPathOrderComponentByComponent) {
  TestFolder lib;
  lib.write("a.json", "{}");
  lib.write("a/b.json", "{}");
  lib.write("a-b.json", "{}");
  std::vector<std::string> names;
  for (const auto& f : list_meeting_files(lib.path())) names.push_back(f.id());
  EXPECT_EQ(names, (std::vector<std::string>{"a/b.json", "a-b.json", "a.json"}));
}

TEST(LibraryFolderWalk, AsksEveryFileOfALargeFolderForItsIdentity) {
  // Past 8,192 candidates the lookups are shared out over threads: each
  // file is still asked once, with its own answer.
  TestFolder lib;
  // 9,000 files is past the 8,192 threshold named above, so the threaded path is the one being
  // tested.
  constexpr int kFiles = 9000;
  for (int i = 0; i < kFiles; ++i) lib.write("m" + std::to_string(i) + ".json", "{}");
  lib.write("empty.json", "");
  lib.write("folder.json/inside.json", "{}");
  // A hard link makes twin.json and m1.json share an inode, which is why both are expected to be
  // flagged for checking.
  ASSERT_EQ(::link((lib.path() / "m1.json").c_str(), (lib.path() / "twin.json").c_str()), 0);
  // Only the link is flagged, not its target m2.json, which is expected to look like any ordinary
  // file.
  std::filesystem::create_symlink(lib.path() / "m2.json", lib.path() / "link.json");
  const auto files = list_meeting_files(lib.path());
  // 9,000 numbered files plus empty.json, folder.json/inside.json, twin.json and link.json make
  // kFiles + 4.
  ASSERT_EQ(files.size(), static_cast<std::size_t>(kFiles + 4));
  for (const auto& f : files) {
    const std::string id = f.id();
    ASSERT_TRUE(f.identity.has_value()) << id;
    struct stat st {};
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0) << id;
    // stat follows symlinks, so link.json must report the inode of m2.json.
    EXPECT_EQ(f.identity->inode, static_cast<std::uint64_t>(st.st_ino)) << id;
    // Every file except empty.json holds the two bytes "{}".
    EXPECT_EQ(f.identity->size, id == "empty.json" ? 0 : 2) << id;
    EXPECT_EQ(f.must_check, id == "m1.json" || id == "twin.json" || id == "link.json") << id;
  }
}

// A symlink to a folder is walked like a real folder. The invalid byte 0xFF in a file name becomes
// U+FFFD in the id.
TEST(LibraryFolderWalk, FollowsLinkedFoldersAndReplacesBadBytesInIds) {
  TestFolder lib;
  TestFolder elsewhere;
  elsewhere.write("linked.json", meeting_json());
  std::filesystem::create_directory_symlink(elsewhere.path(), lib.path() / "link");
  lib.write("bad\xFFname.json", meeting_json());
  const auto meetings = load_library(lib.path());
  std::vector<std::string> got = ids(meetings);
  // Both meetings take their start from file times, which may tie or differ, so the ids are sorted
  // before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"bad\xEF\xBF\xBDname.json", "link/linked.json"}));
}

// A folder that cannot be opened gives an empty result rather than an error.
TEST(LibraryFolderWalk, UnreadableFolderGivesAnEmptyLibrary) {
  EXPECT_TRUE(load_library("/nonexistent/harlowmere/library").empty());
}

// Reading a FIFO would block, /dev/zero never ends, and a dangling link has no target. All three
// must be dropped from the list without being read.
TEST(LibraryFileValidity, SkipsFilesThatAreNotRegularWithoutBlocking) {
  TestFolder lib;
  lib.write("good.json", meeting_json());
  ASSERT_EQ(::mkfifo((lib.path() / "pipe.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", lib.path() / "zero.json");
  std::filesystem::create_symlink(lib.path() / "missing", lib.path() / "dangling.json");
  EXPECT_EQ(ids(load_library(lib.path())), std::vector<std::string>{"good.json"});
}

TEST(LibraryFileValidity, SizeLimitIsInclusive) {
  TestFolder lib;
  // Padding with spaces keeps the JSON valid at any size.
  std::string at_limit = meeting_json();
  // Padding to exactly kMaxMeetingFileBytes checks the boundary itself: a file of exactly that
  // size loads, and one byte more is rejected.
  at_limit.resize(kMaxMeetingFileBytes, ' ');
  lib.write("at_limit.json", at_limit);
  std::string over = at_limit + " ";
  lib.write("over.json", over);
  EXPECT_EQ(ids(load_library(lib.path())), std::vector<std::string>{"at_limit.json"});
}

// label names the case in failure messages; loads is whether parse_meeting should return a
// meeting.
struct FileCase {
  const char* label;
  std::string content;
  bool loads;
};

TEST(LibraryFileValidity, KeepsOnlyUsableMeetingFiles) {
  const std::vector<FileCase> cases = {
      {"minimal", meeting_json(), true},
      {"not utf-8", meeting_json("", "caf\xE9"), false},
      {"not json", "{\"format\":", false},
      {"byte-order mark", "\xEF\xBB\xBF" + meeting_json(), false},
      {"top level array", "[]", false},
      {"other format", R"({"format":"harlow-transcript2","entries":[{"text":"x"}]})", false},
      {"format not string", R"({"format":1,"entries":[{"text":"x"}]})", false},
      {"no entries", R"({"format":"harlow-transcript"})", false},
      {"entries not array", R"({"format":"harlow-transcript","entries":{"text":"x"}})", false},
      {"all blank",
       R"({"format":"harlow-transcript","entries":[{"text":" \n\t"},{"text":"\u3000"}]})", false},
      {"no usable element", R"({"format":"harlow-transcript","entries":[1,"x",{"text":5},{}]})",
       false},
  };
  for (const auto& c : cases) {
    // The arguments are content, id, file name and file time. The cases show the rules: the bytes
    // must be valid UTF-8 with no byte-order mark, and the top level must be an object. format
    // must be exactly the string "harlow-transcript", and entries must be an array with at least
    // one usable bubble.
    EXPECT_EQ(parse_meeting(c.content, "m.json", "m.json", 5).has_value(), c.loads) << c.label;
  }
}

// When kept is false, the name, text and time fields are not compared.
struct BubbleCase {
  const char* element;
  bool kept;
  const char* name;
  const char* text;
  const char* time;
};

// The cases show the bubble rules. Text has its runs of white space, Unicode ones such as U+00A0
// and U+2028 included, collapsed to one space and trimmed; U+200B is not treated as white space. A
// missing, empty or non-string name falls back to "Voice " plus the speaker string, or "?" when
// speaker is not a string. A given name is kept untrimmed. time is read only from a string. Blank
// or non-string text, or an element that is not an object, drops the bubble.
TEST(LibraryBubbles, ReadNameSpeakerTextAndTime) {
  const std::vector<BubbleCase> cases = {
      {R"({"text":"  two \n\n words  "})", true, "Voice ?", "two words", ""},
      {R"({"text":"a\u00a0b\u2028c\td"})", true, "Voice ?", "a b c d", ""},
      {R"({"text":"x\u200by"})", true, "Voice ?", "x\u200by", ""},  // not white space
      {R"({"text":"hi","speaker":2})", true, "Voice ?", "hi", ""},
      {R"({"text":"hi","speaker":"2"})", true, "Voice 2", "hi", ""},
      {R"({"text":"hi","speaker":""})", true, "Voice ", "hi", ""},
      {R"({"text":"hi","name":"","speaker":"3"})", true, "Voice 3", "hi", ""},
      {R"({"text":"hi","name":" Ann ","speaker":"3"})", true, " Ann ", "hi", ""},
      {R"({"text":"hi","name":7,"speaker":"3"})", true, "Voice 3", "hi", ""},
      {R"({"text":"hi","time":"00:01"})", true, "Voice ?", "hi", "00:01"},
      {R"({"text":"hi","time":61})", true, "Voice ?", "hi", ""},
      {R"({"text":"   "})", false, "", "", ""},
      {R"({"text":null})", false, "", "", ""},
      {R"(["text","hi"])", false, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto bubble = parse_bubble_json(c.element);
    ASSERT_EQ(bubble.has_value(), c.kept) << c.element;
    if (!bubble) continue;
    EXPECT_EQ(bubble->name, c.name) << c.element;
    EXPECT_EQ(bubble->text, c.text) << c.element;
    EXPECT_EQ(bubble->time, c.time) << c.element;
  }
}

// people lists the roster's strings first, in order, keeping the empty name and the duplicate
// "Ann" and skipping the number 3. Named speakers not yet listed follow in order of first
// appearance, so Bob is added once. Bubbles with no name, and a speaker named "Voice 9", add
// nothing, while "voice x" in lower case is added.
TEST(LibraryMeetings, BuildPeopleFromRosterThenNamedSpeakers) {
  const auto m = parse_meeting(
      R"({"format":"harlow-transcript","roster":["Voice 1","Ann","",3,"Ann"],
          "entries":[{"name":"Bob","text":"a"},{"name":"Ann","text":"b"},
                     {"speaker":"4","text":"c"},{"name":"Voice 9","text":"d"},
                     {"name":"Bob","text":"e"},{"name":"voice x","text":"f"}]})",
      "m.json", "m.json", 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->people, (std::vector<std::string>{"Voice 1", "Ann", "", "Ann", "Bob", "voice x"}));
  EXPECT_EQ(m->bubbles.size(), 6u);
}

// Long texts and times and many speakers take numbers of several bytes.
TEST(LibraryBubbles, KeptPackedAndReadBackInOrder) {
  std::vector<Bubble> written;
  for (int i = 0; i < 300; ++i) {
    written.push_back(
        {"Speaker " + std::to_string(i % 200), i % 7 == 0 ? "" : "00:0" + std::to_string(i % 10),
         std::string(i == 5 ? 20'000 : 1 + i % 150, static_cast<char>('a' + i % 26))});
  }
  // The fields are name, time and text, so this last bubble carries a 300-byte time and the short
  // text "last".
  written.push_back({"Ann", std::string(300, '9'), "last"});
  Bubbles bubbles;
  std::vector<std::uint32_t> places;
  for (const Bubble& b : written) bubbles.push_back(b);
  bubbles.shrink_to_fit();
  ASSERT_EQ(bubbles.size(), written.size());
  std::size_t i = 0;
  for (auto it = bubbles.begin(); it != bubbles.end(); ++it, ++i) {
    ASSERT_LT(i, written.size());
    EXPECT_EQ((*it).name, written[i].name) << i;
    EXPECT_EQ((*it).time, written[i].time) << i;
    EXPECT_EQ((*it).text, written[i].text) << i;
    // place() gives a position that at() accepts later, which is checked below with bubble 150.
    places.push_back(it.place());
  }
  EXPECT_EQ(i, written.size());
  // Names are stored once each: 200 speakers plus "Ann" make 201.
  EXPECT_EQ(bubbles.names().size(), 201u);
  EXPECT_EQ((*bubbles.at(places[150])).text, written[150].text);
  // Pushing after shrink_to_fit must still work, and it reuses the stored name instead of adding a
  // new one.
  bubbles.push_back("Speaker 3", "", "after the shrink");
  EXPECT_EQ(bubbles.names().size(), 201u) << "a known speaker is found again";
}

// A meeting of many short bubbles keeps no room per bubble beyond its words.
TEST(LibraryMeetings, ManyBubblesCostLittleMoreThanTheirWords) {
  std::string json = R"({"format":"harlow-transcript","roster":["Cy"],"entries":[)";
  constexpr int kBubbles = 10'000;
  for (int i = 0; i < kBubbles; ++i) {
    json += i == 0 ? "" : ",";
    json += i % 2 == 0 ? R"({"name":"Ann","text":"ok"})" : R"({"name":"Bob","text":"no"})";
  }
  json += "]}";
  const auto m = parse_meeting(json, "m.json", "m.json", 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->people, (std::vector<std::string>{"Cy", "Ann", "Bob"}));
  // Capacity exactly 3 shows the people list keeps no spare room.
  EXPECT_EQ(m->people.capacity(), 3u);
  // Two bytes of words and three of lengths and speaker a bubble.
  EXPECT_LE(m->bubbles.heap_bytes(), kBubbles * 5u + 256u);
}

struct TitleCase {
  const char* keys;
  const char* file_name;
  const char* title;
};

// With no usable name, the title is the file name with only its last extension removed, in any
// case: "2024 plan.v2.json" gives "2024 plan.v2".
TEST(LibraryMeetings, TitleComesFromNameElseFileStem) {
  const std::vector<TitleCase> cases = {
      {R"("name":"Weekly")", "x.json", "Weekly"},
      {R"("name":"")", "2024 plan.v2.json", "2024 plan.v2"},
      {R"("name":5)", "notes.JSON", "notes"},
  };
  for (const auto& c : cases) {
    const auto m = parse_meeting(meeting_json(c.keys), "id", c.file_name, 0);
    ASSERT_TRUE(m) << c.keys;
    EXPECT_EQ(m->title, c.title) << c.keys;
  }
}

struct StartCase {
  const char* keys;
  std::int64_t start_ms;
};

// Only a JSON integer that fits in int64 is taken. A fraction, the exponent form 1e3, a string,
// the value 2^63 and a missing key all fall back to the file time.
TEST(LibraryMeetings, StartTimeIsAnInt64TimelineStartElseTheFileTime) {
  constexpr std::int64_t kFileTime = 1234;
  const std::vector<StartCase> cases = {
      {R"("timelineStart":1700000000000)", 1700000000000},
      {R"("timelineStart":-86400000)", -86400000},
      {R"("timelineStart":1.5)", kFileTime},
      {R"("timelineStart":1e3)", kFileTime},
      {R"("timelineStart":"1700000000000")", kFileTime},
      {R"("timelineStart":9223372036854775807)", INT64_MAX},
      {R"("timelineStart":9223372036854775808)", kFileTime},
      {R"("timelineStart":-9223372036854775808)", INT64_MIN},
      {"", kFileTime},
  };
  for (const auto& c : cases) {
    const auto m = parse_meeting(meeting_json(c.keys), "id", "f.json", kFileTime);
    ASSERT_TRUE(m) << c.keys;
    EXPECT_EQ(m->start_ms, c.start_ms) << c.keys;
  }
}

TEST(LibraryMeetings, FileTimeServesAsStartWhenNoneIsSaved) {
  TestFolder lib;
  const auto file = lib.write("m.json", meeting_json());
  // Sets both access and modification time to 1,700,000,000 s and 123,456,789 ns. The expected
  // 1,700,000,000,123 ms shows the nanoseconds are cut to whole milliseconds.
  const struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const auto meetings = load_library(lib.path());
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_EQ(meetings[0].start_ms, 1'700'000'000'123);
}

// The summary is the untrimmed string at summary.text; any other shape gives an empty summary.
TEST(LibraryMeetings, SummaryIsTheTextOfTheSummaryObject) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"("summary":{"text":"Agreed."})", "Agreed."},
      {R"("summary":{"text":"  "})", "  "},
      {R"("summary":"Agreed.")", ""},
      {R"("summary":{"text":3})", ""},
  };
  for (const auto& [keys, summary] : cases) {
    const auto m = parse_meeting(meeting_json(keys), "id", "f.json", 0);
    ASSERT_TRUE(m) << keys;
    EXPECT_EQ(m->summary, summary) << keys;
  }
}

// Newest start comes first, and ties are broken by a plain byte compare of ids. Among the start-5
// meetings this gives a.json, ab.json ('.' is less than 'b'), b.json, then sub/a.json.
TEST(LibraryOrder, NewestFirstThenIdInByteOrder) {
  TestFolder lib;
  lib.write("b.json", meeting_json(R"("timelineStart":5)"));
  lib.write("ab.json", meeting_json(R"("timelineStart":5)"));
  lib.write("a.json", meeting_json(R"("timelineStart":5)"));
  lib.write("old.json", meeting_json(R"("timelineStart":-5)"));
  lib.write("new.json", meeting_json(R"("timelineStart":9)"));
  lib.write("sub/a.json", meeting_json(R"("timelineStart":5)"));
  EXPECT_EQ(ids(load_library(lib.path())),
            (std::vector<std::string>{"new.json", "a.json", "ab.json", "b.json", "sub/a.json",
                                      "old.json"}));
}

// The lookup returns a pointer into the given vector, or nullptr when no id matches byte for byte,
// case included.
TEST(LibraryOrder, FindMeetingComparesIdsExactly) {
  std::vector<Meeting> meetings(2);
  meetings[0].id = "Team.json";
  meetings[1].id = "team.json";
  EXPECT_EQ(find_meeting(meetings, "team.json"), &meetings[1]);
  EXPECT_EQ(find_meeting(meetings, "TEAM.json"), nullptr);
  EXPECT_EQ(find_meeting(meetings, ""), nullptr);
}

// Dates are UTC calendar days that round down for negative times, so -1 ms is 1969-12-31. Year 0
// exists. Negative years are padded to four characters including the sign, as in "-001", and years
// past 9999 are written in full. The int64 extremes still format.
TEST(LibraryDates, FormatUtcCalendarDates) {
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {0, "1970-01-01"},
      {1'700'000'000'000, "2023-11-14"},
      {-86'400'000, "1969-12-31"},
      {-1, "1969-12-31"},
      {86'399'999, "1970-01-01"},
      {951'782'400'000, "2000-02-29"},
      {951'868'800'000, "2000-03-01"},
      {-62'135'596'800'000, "0001-01-01"},
      {-62'167'219'200'000, "0000-01-01"},
      {-62'198'755'200'000, "-001-01-01"},
      {253'402'300'800'000, "10000-01-01"},
      {INT64_MAX, "292278994-08-17"},
      {INT64_MIN, "-292275055-05-16"},
  };
  for (const auto& [ms, date] : cases) EXPECT_EQ(format_date(ms), date) << ms;
}

// A truncated sequence gives one U+FFFD. The encoded surrogate gives three, one per byte, because
// no part of it is a valid start.
TEST(LibraryText, LossyUtf8ReplacesEachBadSequenceOnce) {
  EXPECT_EQ(base::utf8_lossy("ok"), "ok");
  EXPECT_EQ(base::utf8_lossy("a\xFF"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(base::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence
  EXPECT_EQ(base::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(base::utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace harlowmere::library
