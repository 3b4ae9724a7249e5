/*
 * Tests the MCP server's command-line parsing, its folder check, its JSON-RPC line handling and
 * its four tools. handle_line takes one raw input line and a LibraryCache, and returns the reply
 * line or nothing. run_tool takes a tool name and JSON arguments, runs against an in-memory
 * Library, and returns text plus an error flag. The helpers make_meeting and make_library build
 * meetings whose dates step back one day per index, so index 0 is the newest. Tests that touch the
 * disk create their temporary file or folder first and remove it at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "library/meeting.h"
#include "mcp/command_line.h"
#include "mcp/rpc.h"
#include "mcp/tools.h"

namespace harlowmere::mcp {
namespace {

using nlohmann::json;
using Action = CommandLine::Action;

// One parse case: the arguments, the optional environment value, the expected action and folder,
// and the expected error text, which is empty when there is no error.
struct ArgsCase {
  std::vector<std::string> args;
  std::optional<std::string> env;
  Action action;
  std::optional<std::string> folder;
  std::string error;
};

TEST(McpCommandLine, ReadsArgumentsLeftToRight) {
  // The table fixes several rules. A later --folder overrides an earlier one. A bare trailing
  // --folder leaves the folder unset even when the environment gives one. --folder takes the next
  // token even when it looks like an option. --folder=/a and bare paths are refused. Order decides
  // between help and a bad option: --help before --bogus gives help, but --bogus first gives a
  // usage error.
  const std::vector<ArgsCase> cases = {
      {{}, std::nullopt, Action::kRun, std::nullopt, ""},
      {{}, "/env", Action::kRun, "/env", ""},
      {{"--folder", "/a"}, "/env", Action::kRun, "/a", ""},
      {{"--folder"}, "/env", Action::kRun, std::nullopt, ""},
      {{"--folder", "/a", "--folder", "/b"}, std::nullopt, Action::kRun, "/b", ""},
      {{"--folder", "--help"}, std::nullopt, Action::kRun, "--help", ""},
      {{"--folder", "/missing", "-h"}, std::nullopt, Action::kHelp, "/missing", ""},
      {{"--help", "--bogus"}, std::nullopt, Action::kHelp, std::nullopt, ""},
      {{"--bogus", "--help"},
       std::nullopt,
       Action::kUsageError,
       std::nullopt,
       "Unknown option --bogus. Try --help.\n"},
      {{"--folder=/a"},
       std::nullopt,
       Action::kUsageError,
       std::nullopt,
       "Unknown option --folder=/a. Try --help.\n"},
      {{"/a"}, std::nullopt, Action::kUsageError, std::nullopt, "Unknown option /a. Try --help.\n"},
      {{"-H"}, std::nullopt, Action::kUsageError, std::nullopt, "Unknown option -H. Try --help.\n"},
  };
  for (const auto& c : cases) {
    const auto got = parse_command_line(c.args, c.env);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.action, c.action) << label;
    // The folder is compared only on run rows, so the "/missing" folder in the -h row is never
    // checked.
    if (c.action == Action::kRun) {
      EXPECT_EQ(got.folder, c.folder) << label;
    }
    EXPECT_EQ(got.error, c.error) << label;
  }
}

// A missing folder and an empty string give the same prompt. A regular file and a path that does
// not exist both give "is not a folder". The test needs /tmp to be a directory on the test
// machine.
TEST(McpCommandLine, ChecksTheFolder) {
  const auto file = std::filesystem::temp_directory_path() / "harlowmere-mcp-not-a-folder";
  // Writing one byte makes the path exist as a regular file, so check_folder sees something that
  // exists but is not a directory.
  std::ofstream(file) << "x";
  EXPECT_EQ(check_folder(std::nullopt).error(),
            "Give the library folder: harlowmere-mcp --folder PATH\n");
  EXPECT_EQ(check_folder(std::string()).error(),
            "Give the library folder: harlowmere-mcp --folder PATH\n");
  EXPECT_EQ(check_folder(file.string()).error(), file.string() + " is not a folder.\n");
  EXPECT_EQ(check_folder("/no/such/place").error(), "/no/such/place is not a folder.\n");
  EXPECT_TRUE(check_folder("/tmp").ok());
  std::filesystem::remove(file);
}

// One line of input and the exact reply expected for it; nullopt means handle_line must write
// nothing.
struct LineCase {
  const char* line;
  std::optional<std::string> reply;
};

// The replies always carry "jsonrpc":"2.0", even when the request says 1.0. The id is echoed as
// given, including null, strings and objects, with object keys re-sorted ("z","a" becomes
// "a","z"). A request without an id gets no reply, even for an unknown method. Lines that are not
// JSON objects (arrays, numbers, blank lines) are also ignored. Broken JSON gets error -32700 with
// a null id. Method names are matched case-sensitively, and a non-string method is reported with
// an empty name.
TEST(McpMessages, RepliesWithSortedKeysAndTheRequestId) {
  // None of the messages in this table list or fetch meetings, so a folder that does not exist is
  // enough here.
  library::LibraryCache folder("/nonexistent-library");
  // The initialize reply lists capabilities, instructions, protocolVersion and serverInfo. The
  // same reply comes back when params are missing and when protocolVersion is not a string (7).
  const std::string init =
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Read-only access to the user's saved Harlowmere meeting transcripts. Search first, then fetch a transcript or summary by id. Quote speakers as written and say when the meetings do not answer something.","protocolVersion":"2024-11-05","serverInfo":{"name":"harlowmere","version":"0.1.0"}}})"
      "\n";
  const std::vector<LineCase> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {R"({"id":null,"method":"ping"})", "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {R"({"id":"a","method":"ping","jsonrpc":"1.0"})",
       "{\"id\":\"a\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {R"({"id":{"z":1,"a":[1.5]},"method":"ping"})",
       "{\"id\":{\"a\":[1.5],\"z\":1},\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {R"({"method":"ping"})", std::nullopt},
      {R"({"id":1,"method":"initialize"})", init},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":7}})", init},
      {R"({"id":2,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       std::nullopt},  // checked separately below
      {R"({"id":3,"method":"notifications/initialized"})", std::nullopt},
      {R"({"method":"notifications/cancelled"})", std::nullopt},
      {R"({"id":4,"method":"resources/list"})",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found: resources/list\"},\"id\":4,"
       "\"jsonrpc\":\"2.0\"}\n"},
      {R"({"id":4,"method":"PING"})",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found: PING\"},\"id\":4,"
       "\"jsonrpc\":\"2.0\"}\n"},
      {R"({"id":5,"method":3})",
       "{\"error\":{\"code\":-32601,\"message\":\"Method not found: \"},\"id\":5,"
       "\"jsonrpc\":\"2.0\"}\n"},
      {R"({"method":"nope"})", std::nullopt},
      {"[1,2]", std::nullopt},
      {"42", std::nullopt},
      {"   \t ", std::nullopt},
      {"\u3000", std::nullopt},
      {"{",
       "{\"error\":{\"code\":-32700,\"message\":\"Parse "
       "error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"},
      {"{\"id\":1,} ",
       "{\"error\":{\"code\":-32700,\"message\":\"Parse "
       "error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"},
  };
  for (const auto& c : cases) {
    const auto reply = handle_line(c.line, folder);
    // The row is found by the substring "2099". Its reply must exist and must echo the requested
    // protocol version string, so the nullopt in that row is never compared.
    if (std::string(c.line).find("2099") != std::string::npos) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(json::parse(*reply)["result"]["protocolVersion"], "2099-01-01");
      continue;
    }
    // std::optional equality makes a reply where none was expected fail, and the reverse as well.
    EXPECT_EQ(reply, c.reply) << c.line;
  }
}

// 100,000 open brackets followed by 100,000 closes is well-formed JSON, but it must come back as a
// plain parse error with a null id.
TEST(McpMessages, RefusesDeeplyNestedMessagesAsParseErrors) {
  const std::string parse_error =
      "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n";
  library::LibraryCache library("/x");
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(handle_line(deep, library), parse_error);
  // Counting the enclosing request object, the nesting here is kMaxMessageDepth + 1, and that is
  // refused as well.
  const std::string nested_params = R"({"id":1,"method":"ping","params":)" +
                                    std::string(kMaxMessageDepth, '[') +
                                    std::string(kMaxMessageDepth, ']') + "}";
  EXPECT_EQ(handle_line(nested_params, library), parse_error);
  // Brackets inside strings do not count.
  const std::string in_string =
      R"({"id":1,"method":"ping","params":{"q":")" + std::string(1000, '[') + "\\\"" + R"("}})";
  EXPECT_EQ(handle_line(in_string, library), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpTools, ListDescribesTheFourTools) {
  // Each tool is compared byte for byte against dump(), which writes keys in sorted order. The
  // order is fixed: list_meetings, search_meetings, get_transcript, get_summary. Only "query" and
  // "id" are required arguments.
  const json tools = tools_list_result()["tools"];
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(
      tools[0].dump(),
      R"j({"description":"List the saved meeting transcripts, newest first: id, title, date, people and the number of bubbles.","inputSchema":{"properties":{"limit":{"description":"How many to list (default 20)","type":"integer"}},"type":"object"},"name":"list_meetings"})j");
  EXPECT_EQ(
      tools[1].dump(),
      R"j({"description":"Find the passages of the saved transcripts that best match some words or a question. Returns passages with the meeting title, date and id.","inputSchema":{"properties":{"limit":{"description":"How many passages (default 6)","type":"integer"},"query":{"type":"string"}},"required":["query"],"type":"object"},"name":"search_meetings"})j");
  EXPECT_EQ(
      tools[2].dump(),
      R"j({"description":"The text of one meeting as lines [Name] words. Long transcripts are cut at max_chars (default 20000).","inputSchema":{"properties":{"id":{"description":"An id from list_meetings or search_meetings","type":"string"},"max_chars":{"type":"integer"}},"required":["id"],"type":"object"},"name":"get_transcript"})j");
  EXPECT_EQ(
      tools[3].dump(),
      R"j({"description":"The written summary saved with a meeting, if there is one.","inputSchema":{"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"},"name":"get_summary"})j");
}

// The id is "m<index>.json". start_ms steps back 86,400,000 ms (one day) per index from
// 1,700,000,000,000, so index 0 falls on 2023-11-14 UTC and index 1 on 2023-11-13. Each meeting
// has one bubble by Ann whose text includes the index.
library::Meeting make_meeting(int index, std::vector<std::string> people = {"Ann"}) {
  library::Meeting m;
  m.id = "m" + std::to_string(index) + ".json";
  m.title = "Meeting " + std::to_string(index);
  m.people = std::move(people);
  m.start_ms = 1'700'000'000'000 - index * 86'400'000LL;
  m.bubbles.push_back({"Ann", "", "budget words " + std::to_string(index)});
  return m;
}

// The meetings are pushed in index order, which is also newest first.
library::Library make_library(int count) {
  std::vector<library::Meeting> library;
  for (int i = 0; i < count; ++i) library.push_back(make_meeting(i));
  return library::Library(std::move(library));
}

// Tool text has no trailing newline, so the line count is the number of newlines plus one. Empty
// text counts as zero lines.
std::size_t line_count(const std::string& text) {
  return text.empty() ? 0
                      : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// 150 meetings make the cap of 100 visible. A limit of 0 is raised to 1, and anything above 100
// drops to 100. Only non-negative integer literals are honoured. The string "5", 2.5, 5.0, 1e1,
// -1, -0 and a value one past the largest unsigned 64-bit number all fall back to the default 20,
// as do null arguments and an array.
TEST(McpTools, ListClampsTheLimit) {
  const auto library = make_library(150);
  const std::vector<std::pair<const char*, std::size_t>> cases = {
      {"{}", 20},
      {R"({"limit":0})", 1},
      {R"({"limit":3})", 3},
      {R"({"limit":100})", 100},
      {R"({"limit":250})", 100},
      {R"({"limit":1000})", 100},
      {R"({"limit":"5"})", 20},
      {R"({"limit":2.5})", 20},
      {R"({"limit":-1})", 20},
      {R"({"limit":5.0})", 20},
      {R"({"limit":1e1})", 20},
      {R"({"limit":-0})", 20},
      {R"({"limit":18446744073709551615})", 100},
      {R"({"limit":18446744073709551616})", 20},
      {"null", 20},
      {"[5]", 20},
  };
  for (const auto& [args, lines] : cases) {
    const auto outcome = run_tool("list_meetings", json::parse(args), library);
    EXPECT_FALSE(outcome.is_error) << args;
    EXPECT_EQ(line_count(outcome.text), lines) << args;
  }
}

TEST(McpTools, ListWritesOneLinePerMeeting) {
  // Meeting 1 has an empty people list, which prints as "no names".
  const library::Library library({make_meeting(0, {"Ann", "Bob"}), make_meeting(1, {})});
  // Null arguments mean defaults. The fields are joined with " | ", people with ", ", and the
  // lines carry no final newline. An empty library gives a sentence with is_error false.
  EXPECT_EQ(run_tool("list_meetings", json(), library).text,
            "m0.json | Meeting 0 | 2023-11-14 | Ann, Bob | 1 bubbles\n"
            "m1.json | Meeting 1 | 2023-11-13 | no names | 1 bubbles");
  EXPECT_EQ(run_tool("list_meetings", json(), library::Library()).text,
            "There are no saved transcripts in this folder.");
}

TEST(McpTools, SearchAnswersHitsOrTheRightSentence) {
  const auto library = make_library(3);
  struct Case {
    const char* args;
    bool is_error;
    std::string text;
  };
  // A limit of 0 is treated as 1 here too. Stop words alone, or words found nowhere, give the
  // no-match sentence without an error. A query that is only whitespace (including U+2003), a
  // number or a missing query is an error. Hits are written as "== title (date) id: id", then the
  // lines, with a blank line between hits.
  const std::vector<Case> cases = {
      // "2" is too short to be a term: the three equal hits keep library order.
      {R"({"query":"  words 2 "})", false,
       "== Meeting 0 (2023-11-14) id: m0.json\n[Ann] budget words 0\n\n"
       "== Meeting 1 (2023-11-13) id: m1.json\n[Ann] budget words 1\n\n"
       "== Meeting 2 (2023-11-12) id: m2.json\n[Ann] budget words 2"},
      {R"({"query":"words","limit":0})", false,
       "== Meeting 0 (2023-11-14) id: m0.json\n[Ann] budget words 0"},
      {R"({"query":"the of and"})", false, "None of the saved meetings mention those words."},
      {R"({"query":"absent"})", false, "None of the saved meetings mention those words."},
      {R"({"query":" \u2003 "})", true, "Give some words to look for as \"query\"."},
      {R"({"query":5})", true, "Give some words to look for as \"query\"."},
      {"{}", true, "Give some words to look for as \"query\"."},
  };
  for (const auto& c : cases) {
    const auto outcome = run_tool("search_meetings", json::parse(c.args), library);
    EXPECT_EQ(outcome.is_error, c.is_error) << c.args;
    EXPECT_EQ(outcome.text, c.text) << c.args;
  }
}

TEST(McpTools, TranscriptIsCutAtWholeLines) {
  library::Meeting m = make_meeting(0, {});
  m.bubbles.clear();
  for (int i = 0; i < 100; ++i) m.bubbles.push_back({"Bo", "", std::string(95, 'x')});
  // Header "Meeting 0 (2023-11-14)\nPeople: \n\n" is 33 bytes; each line 101.
  const std::string header = "Meeting 0 (2023-11-14)\nPeople: \n\n";
  ASSERT_EQ(header.size(), 33u);
  const std::string line = "[Bo] " + std::string(95, 'x') + "\n";
  const std::string notice = "... (cut: ask for more with a larger max_chars)";
  ASSERT_EQ(notice.size(), 47u);
  const library::Library library({m});
  // Runs get_transcript with the given JSON arguments and keeps only the text.
  const auto text_for = [&](const std::string& args) {
    return run_tool("get_transcript", json::parse(args), library).text;
  };
  // Builds the expected output: the header, n full lines, then the cut notice if cut is true.
  const auto lines = [&](int n, bool cut) {
    std::string t = header;
    for (int i = 0; i < n; ++i) t += line;
    if (cut) t += notice;
    return t;
  };
  // With a floor of 500, the header plus 4 lines is 33 + 404 = 437 bytes, which fits. A fifth line
  // would reach 538, which is over 500.
  EXPECT_EQ(text_for(R"({"id":"m0.json","max_chars":10})"), lines(4, true));  // works as 500
  // 33 + 5 × 101 = 538 exactly, so five lines fit. The notice is added after them and is not
  // counted against max_chars.
  EXPECT_EQ(text_for(R"({"id":"m0.json","max_chars":538})"), lines(5, true));
  // One byte less than 538 leaves room for only four lines.
  EXPECT_EQ(text_for(R"({"id":"m0.json","max_chars":537})"), lines(4, true));
  EXPECT_EQ(text_for(R"({"id":"m0.json"})"), lines(100, false));  // 10133 bytes fit in 20000
  // A string max_chars is ignored and the default of 20,000 applies.
  EXPECT_EQ(text_for(R"({"id":"m0.json","max_chars":"900"})"), lines(100, false));
  EXPECT_EQ(text_for(R"({"id":"m0.json","max_chars":300000})"), lines(100, false));
  // Exactly at the limit is not cut.
  const std::size_t exact = header.size() + 100 * line.size();
  EXPECT_EQ(text_for(R"({"id":"m0.json","max_chars":)" + std::to_string(exact) + "}"),
            lines(100, false));
  // 10,132 is one byte short of the full 10,133, so the 100th line is dropped and the notice is
  // added.
  EXPECT_EQ(text_for(R"({"id":"m0.json","max_chars":)" + std::to_string(exact - 1) + "}"),
            lines(99, true));
}

// The header alone is 600 + 27 bytes, which is over even the 500-byte floor. It is still kept
// whole, followed directly by the notice with no transcript lines.
TEST(McpTools, TranscriptHeaderLongerThanTheLimitStaysWhole) {
  library::Meeting m = make_meeting(0);
  m.title = std::string(600, 't');
  const library::Library library({m});
  EXPECT_EQ(run_tool("get_transcript", json{{"id", "m0.json"}, {"max_chars", 0u}}, library).text,
            std::string(600, 't') +
                " (2023-11-14)\nPeople: Ann\n\n... (cut: ask for more with a larger max_chars)");
}

// The summary " " still counts as saved, even though it is only whitespace. It is printed after
// "title (date)" and a blank line. Ids must match exactly, case included. A non-string id shows as
// empty in the message. Tool names are also case-sensitive, and an empty name is unknown.
TEST(McpTools, SummaryAndUnknownIds) {
  std::vector<library::Meeting> meetings = {make_meeting(0), make_meeting(1)};
  meetings[0].summary = " ";
  const library::Library library(std::move(meetings));
  struct Case {
    const char* tool;
    json args;
    bool is_error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"get_summary", {{"id", "m0.json"}}, false, "Meeting 0 (2023-11-14)\n\n "},
      {"get_summary", {{"id", "m1.json"}}, false, "Meeting 1 has no saved summary."},
      {"get_summary",
       {{"id", "M0.json"}},
       true,
       "No meeting has the id \"M0.json\". Use list_meetings."},
      {"get_transcript",
       {{"id", "M1.JSON"}},
       true,
       "No meeting has the id \"M1.JSON\". Use list_meetings."},
      {"get_transcript", {{"id", 1}}, true, "No meeting has the id \"\". Use list_meetings."},
      {"get_transcript",
       {{"id", "m1.json"}},
       false,
       "Meeting 1 (2023-11-13)\nPeople: Ann\n\n[Ann] budget words 1\n"},
      {"", json(), true, "Unknown tool ."},
      {"List_meetings", json(), true, "Unknown tool List_meetings."},
  };
  for (const auto& c : cases) {
    const auto outcome = run_tool(c.tool, c.args, library);
    EXPECT_EQ(outcome.is_error, c.is_error) << c.tool << c.args;
    EXPECT_EQ(outcome.text, c.text) << c.tool << c.args;
  }
}

// The second call sees a file written after the first call, so the LibraryCache reads the folder
// again between calls. The reply wraps the text in a one-item content array. isError appears only
// on failure, and a tool failure is a normal result, not a JSON-RPC error. A tools/call without
// params runs the tool with an empty name.
TEST(McpTools, CallWrapsTheTextAndSeesNewFiles) {
  const auto folder = std::filesystem::temp_directory_path() / "harlowmere-mcp-call-test";
  // Clearing the folder first keeps files left by an earlier run out of the first listing.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  library::LibraryCache library(folder);
  EXPECT_EQ(
      handle_line(R"({"id":1,"method":"tools/call","params":{"name":"list_meetings"}})", library),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"There are no saved transcripts in this folder.","type":"text"}]}})"
      "\n");
  // The title comes from the file name without ".json", and timelineStart 0 prints as 1970-01-01.
  std::ofstream(folder / "new.json")
      << R"({"format":"harlow-transcript","timelineStart":0,"entries":[{"name":"Ann","text":"hi"}]})";
  EXPECT_EQ(
      handle_line(R"({"id":2,"method":"tools/call","params":{"name":"list_meetings"}})", library),
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"new.json | new | 1970-01-01 | Ann | 1 bubbles","type":"text"}]}})"
      "\n");
  EXPECT_EQ(
      handle_line(R"({"id":3,"method":"tools/call"})", library),
      R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool .","type":"text"}],"isError":true}})"
      "\n");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace harlowmere::mcp
