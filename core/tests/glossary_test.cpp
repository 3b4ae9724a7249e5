#include "glossary/glossary.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>

#include "glossary/glossary_routes.h"
#include "test_watchdog.h"

namespace harlowmere::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A clock well past any file a test writes, so that what they read counts
// as settled.
int64_t settled_clock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
      .count();
}

class GlossaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = fs::temp_directory_path() /
           ("harlowmere-glossary-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "glossary.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the file and gives it a modification time of its own, so the
  // store sees a change even when two writes land within one clock tick.
  void write(const std::string& content) {
    {
      std::ofstream out(file_, std::ios::binary | std::ios::trunc);
      out << content;
    }
    stamp_ += std::chrono::seconds(1);
    fs::last_write_time(file_, stamp_);
  }

  struct Answer {
    int status;
    std::string content_type;
    json body;
  };
  Answer lookup(Glossary& glossary, const std::string& raw_term) {
    HttpResponse res = abbr_lookup(glossary, raw_term);
    return {res.status, std::string(res.headers.get("content-type").value_or("")),
            json::parse(res.body)};
  }

  fs::path dir_;
  fs::path file_;
  fs::file_time_type stamp_ = fs::file_time_type::clock::now() - std::chrono::hours(1);
};

TEST_F(GlossaryTest, IndexesTrimmedLowerCaseKeysAndSkipsNotesAndBlanks) {
  write(R"({"_note": "a comment", "   ": "blank", " _x": "kept", "  PxP  ": "Project"})");
  Glossary glossary(file_);
  EXPECT_EQ(glossary.terms(), (std::vector<std::string>{"_x", "pxp"}));
  EXPECT_EQ(glossary.error(), std::nullopt);

  for (const char* typed : {"PXP", "%20pxp%20", "pxps", "PxPS"}) {
    Answer answer = lookup(glossary, typed);
    EXPECT_EQ(answer.status, 200) << typed;
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(answer.body["entries"][0]["senses"][0]["definition"], "Project") << typed;
  }
  EXPECT_EQ(lookup(glossary, "%20PxPs%20").body["word"], "PxPs");

  HttpResponse list = abbr_index(glossary);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.get("content-type"), std::optional<std::string_view>("application/json"));
  EXPECT_EQ(json::parse(list.body), (json{{"error", nullptr}, {"terms", {"_x", "pxp"}}}));
}

TEST_F(GlossaryTest, UnknownTermAnswersNotFoundWithTheTermAsTyped) {
  write(R"({"abc": "x"})");
  Glossary glossary(file_);
  Answer answer = lookup(glossary, "%20Nope%20");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, (json{{"message", "The glossary has nothing for Nope"},
                               {"title", "No Definitions Found"}}));
}

TEST_F(GlossaryTest, PluralDropsOnlyOneTrailingS) {
  write(R"({"clas": "one s dropped", "cla": "two dropped"})");
  Glossary glossary(file_);
  EXPECT_EQ(lookup(glossary, "class").body["entries"][0]["senses"][0]["definition"],
            "one s dropped");
  write(R"({"cla": "two dropped"})");
  EXPECT_EQ(lookup(glossary, "class").status, 404);
  EXPECT_EQ(lookup(glossary, "clas").status, 200);
}

TEST_F(GlossaryTest, KeysThatMeetKeepTheLastInByteOrder) {
  // "ABC" < "Abc" < "abc" in byte order, whatever order the file has them in.
  write(R"({"abc": "lower", "ABC": "upper", "Abc": "mixed", " abc": "spaced"})");
  Glossary glossary(file_);
  EXPECT_EQ(glossary.terms(), std::vector<std::string>{"abc"});
  EXPECT_EQ(lookup(glossary, "ABC").body["entries"][0]["senses"][0]["definition"], "lower");

  write(R"({"k": "first", "k": "second"})");
  EXPECT_EQ(lookup(glossary, "k").body["entries"][0]["senses"][0]["definition"], "second");
}

TEST_F(GlossaryTest, CaseRulesAreFullUnicodeLowerCase) {
  // Capital I with dot lowers to "i" plus a combining dot on every machine,
  // and lower-casing is not case folding: "STRASSE" does not find "Straße".
  write(R"({"İSTANBUL": "city", "ÄRGER": "trouble", "Straße": "street", "ΟΔΟΣ": "road"})");
  Glossary glossary(file_);
  EXPECT_EQ(glossary.terms(),
            (std::vector<std::string>{"i\u0307stanbul", "straße", "ärger", "οδος"}));
  struct Case {
    const char* raw;
    int status;
  };
  const Case cases[] = {
      {"%C3%A4rger", 200},     // "ärger"
      {"%C3%84RGER", 200},     // "ÄRGER"
      {"%C4%B0stanbul", 200},  // "İstanbul"
      {"istanbul", 404},       // no dot: a different word
      {"STRASSE", 404},
      {"stra%C3%9Fe", 200},               // "straße"
      {"%CE%BF%CE%B4%CE%BF%CF%82", 200},  // "οδος" with its final sigma
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(glossary, c.raw).status, c.status) << c.raw;
}

TEST_F(GlossaryTest, TermIsPercentDecodedTwice) {
  write(R"({"a%b": "percent", "abc": "letters", "100%zz": "odd"})");
  Glossary glossary(file_);
  struct Case {
    const char* raw;
    int status;
    json word;
  };
  const Case cases[] = {
      {"%2541BC", 200, "ABC"},      // "%25" + "41" -> "%41" -> "A"
      {"a%2525b", 200, "a%b"},      // "%2525" -> "%25" -> "%"
      {"100%25zz", 200, "100%zz"},  // a "%" without two hex digits stays
      {"%FF", 404, "\uFFFD"},       // not UTF-8: replaced
  };
  for (const Case& c : cases) {
    Answer answer = lookup(glossary, c.raw);
    EXPECT_EQ(answer.status, c.status) << c.raw;
    if (c.status == 200) {
      EXPECT_EQ(answer.body["word"], c.word) << c.raw;
    }
  }
  EXPECT_EQ(lookup(glossary, "%FF").body["message"], "The glossary has nothing for \uFFFD");

  // A term that decodes to nothing but white space answers the list.
  HttpResponse blank = abbr_lookup(glossary, "%2520%09");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.headers.get("content-type"), std::optional<std::string_view>("application/json"));
  EXPECT_EQ(json::parse(blank.body)["terms"], (json{"100%zz", "a%b", "abc"}));
}

TEST(GlossaryAnswer, ShapesEveryValueForm) {
  struct Case {
    const char* name;
    json value;
    json expected;
  };
  auto entry = [](json senses, const char* pos = "abbreviation") {
    return json::array({{{"partOfSpeech", pos}, {"senses", std::move(senses)}}});
  };
  const Case cases[] = {
      {"text", "Meaning", {{"word", "T"}, {"entries", entry({{{"definition", "Meaning"}}})}}},
      {"list",
       json::parse(R"(["One", 7, null, {"definition": "Two", "url": "u", "examples": ["e"]},
                     {"definition": ""}, {"text": "Three"}, {"definition": 5}])"),
       {{"word", "T"}, {"entries", entry(json::parse(R"([{"definition": "One"},
                                        {"definition": "Two", "url": "u", "examples": ["e"]},
                                        {"definition": "Three"}])"))}}},
      {"senses with part of speech and source",
       json::parse(R"({"partOfSpeech": "company", "senses": ["S"],
                      "source": {"url": "s", "license": {"name": "Internal"}}})"),
       {{"word", "T"},
        {"entries", entry({{{"definition", "S"}}}, "company")},
        {"source", {{"url", "s"}, {"license", {{"name", "Internal"}}}}}}},
      {"empty part of speech, empty source",
       json::parse(R"({"partOfSpeech": "", "senses": ["S"], "source": ""})"),
       {{"word", "T"}, {"entries", entry({{{"definition", "S"}}})}}},
      {"null source",
       json::parse(R"({"senses": ["S"], "source": null})"),
       {{"word", "T"}, {"entries", entry({{{"definition", "S"}}})}}},
      {"object is its own meaning",
       json::parse(R"({"text": "T1", "url": "u", "partOfSpeech": "noun", "source": 3})"),
       {{"word", "T"},
        {"entries",
         entry({{{"definition", "T1"}, {"url", "u"}, {"partOfSpeech", "noun"}, {"source", 3}}},
               "noun")},
        {"source", 3}}},
      {"definition wins over text",
       json::parse(R"({"definition": "D", "text": "X"})"),
       {{"word", "T"}, {"entries", entry({{{"definition", "D"}, {"text", "X"}}})}}},
      {"no sense kept",
       json::parse(R"([{"definition": ""}, {"text": ""}, 4])"),
       {{"word", "T"}, {"entries", json::array()}}},
      {"number", 42, {{"word", "T"}, {"entries", json::array()}}},
      {"null", nullptr, {{"word", "T"}, {"entries", json::array()}}},
      {"complete answer", json::parse(R"({"entries": [{"anything": 1}], "phonetic": "x"})"),
       json::parse(R"({"word": "T", "entries": [{"anything": 1}], "phonetic": "x"})")},
      {"complete answer with its own word", json::parse(R"({"entries": [], "word": "W"})"),
       json::parse(R"({"word": "W", "entries": []})")},
      {"empty keys go out too", json::parse(R"({"entries": [], "": 1})"),
       json::parse(R"({"word": "T", "entries": [], "": 1})")},
      {"a meaning with an empty key",
       json::parse(R"([{"": 2, "text": "X", "url": "u"}])"),
       {{"word", "T"},
        {"entries", entry(json::parse(R"([{"": 2, "definition": "X", "url": "u"}])"))}}},
      {"keys with a quote, a backslash and a control character",
       json::parse(R"({"entries": [], "a\"b\\c\u0001": 1})"),
       {{"word", "T"}, {"entries", json::array()}, {"a\"b\\c\x01", 1}}},
      {"a meaning's keys with a quote, a backslash and a control character",
       json::parse(R"([{"q\"\\\u001f": 2, "text": "X"}])"),
       {{"word", "T"}, {"entries", entry({{{"q\"\\\x1f", 2}, {"definition", "X"}}})}}},
  };
  for (const Case& c : cases) {
    std::optional<std::string> text = glossary_answer_text("T", c.value);
    ASSERT_TRUE(text) << c.name;
    ASSERT_TRUE(json::accept(*text)) << c.name << ": " << *text;
    // Keys come in byte order, as every JSON answer of the services has them.
    EXPECT_EQ(*text, c.expected.dump()) << c.name;
  }
}

// An answer is built up to its bound and not a byte past it: a term whose
// answer would be longer is given up on, whatever form its value has.
TEST(GlossaryAnswer, StopsAtItsBound) {
  const json forms[] = {
      json::parse(R"({"entries": [], "big": "0123456789"})"),
      json::parse(R"({"senses": ["0123456789"]})"),
      json::parse(R"({"text": "0123456789"})"),
      json::array({"0123456789"}),
      "0123456789",
  };
  for (const json& value : forms) {
    const std::string full = *glossary_answer_text("T", value);
    EXPECT_EQ(glossary_answer_text("T", value, full.size()), full) << value;
    EXPECT_EQ(glossary_answer_text("T", value, full.size() - 1), std::nullopt) << value;
  }
}

TEST_F(GlossaryTest, ErrorsKeepTheLastGoodIndexUntilTheFileIsFixed) {
  write(R"({"abc": "first"})");
  Glossary glossary(file_);
  ASSERT_EQ(glossary.terms(), std::vector<std::string>{"abc"});

  struct Case {
    const char* name;
    std::string content;
    std::string error_prefix;
  };
  const std::string not_json = "The glossary file glossary.json is not valid JSON: ";
  const Case cases[] = {
      {"truncated", R"({"abc": "sec)", not_json + "parse error at line 1"},
      {"not UTF-8", "{\"abc\": \"\xff\"}", not_json + "the file is not UTF-8 text"},
      {"empty", "", not_json + "parse error"},
      {"top level list", R"(["abc"])",
       R"(The glossary file is not valid: the top level must be an object: {"TERM": ...})"},
  };
  for (const Case& c : cases) {
    write(c.content);
    std::optional<std::string> error = glossary.error();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->substr(0, c.error_prefix.size()), c.error_prefix) << c.name << ": " << *error;
    EXPECT_EQ(glossary.terms(), std::vector<std::string>{"abc"}) << c.name;
    // A known term still answers from the old content; an unknown one says why.
    EXPECT_EQ(lookup(glossary, "abc").status, 200) << c.name;
    Answer missing = lookup(glossary, "zzz");
    EXPECT_EQ(missing.status, 500) << c.name;
    EXPECT_EQ(missing.body,
              (json{{"title", "The glossary file has a problem"}, {"message", *error}}));
    HttpResponse list = abbr_index(glossary);
    EXPECT_EQ(json::parse(list.body)["error"], *error);
  }

  write(R"({"xyz": "second"})");
  EXPECT_EQ(glossary.error(), std::nullopt);
  EXPECT_EQ(glossary.terms(), std::vector<std::string>{"xyz"});
}

TEST_F(GlossaryTest, DeletedFileEmptiesTheIndexAndSaysWhere) {
  write(R"({"abc": "first"})");
  Glossary glossary(file_);
  ASSERT_EQ(glossary.term_count(), 1u);
  fs::remove(file_);
  std::string sentence =
      "The glossary file " + file_.string() + " could not be read: No such file or directory";
  EXPECT_EQ(glossary.terms(), std::vector<std::string>{});
  EXPECT_EQ(glossary.error(), sentence);
  Answer answer = lookup(glossary, "abc");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body["message"], sentence);

  write(R"({"abc": "back"})");
  EXPECT_EQ(lookup(glossary, "abc").status, 200);
  EXPECT_EQ(glossary.error(), std::nullopt);
}

// An edit that keeps the size and sets the modification time back (an editor
// or a copy that keeps the old time) is seen: the change time moves with
// every write, and a file written moments before it was read is not trusted
// even where the clock did not tick.
TEST_F(GlossaryTest, AnEditWithItsTimeSetBackIsSeen) {
  write(R"({"abc": "first"})");
  Glossary glossary(file_);
  ASSERT_EQ(glossary.terms(), std::vector<std::string>{"abc"});
  const fs::file_time_type same = fs::last_write_time(file_);
  {
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out << R"({"xyz": "fifth"})";
  }
  fs::last_write_time(file_, same);
  EXPECT_EQ(glossary.terms(), std::vector<std::string>{"xyz"});

  // Another file put in its place (as editors save) is read too.
  fs::path saved = dir_ / "saved.json";
  write_file(saved, R"({"def": "sixth"})");
  fs::last_write_time(saved, same);
  fs::rename(saved, file_);
  EXPECT_EQ(glossary.terms(), std::vector<std::string>{"def"});
}

// A settled identity is trusted: the file is left unread. A fresh one is not,
// and the change time counts as much as the modification time, which a
// file's writer may have set back.
TEST_F(GlossaryTest, OnlyASettledIdentityIsTrusted) {
  using Outcome = GlossaryLoad::Outcome;
  write(R"({"abc": "first"})");
  const int64_t later = settled_clock();
  const int64_t now = later - std::chrono::nanoseconds(std::chrono::hours(1)).count();

  GlossaryLoad fresh = read_glossary(file_, std::nullopt, now);
  ASSERT_EQ(fresh.outcome, Outcome::loaded);
  // write() set the modification time an hour back; the change time is now.
  EXPECT_FALSE(fresh.settled);
  GlossaryLoad settled = read_glossary(file_, std::nullopt, later);
  ASSERT_EQ(settled.outcome, Outcome::loaded);
  EXPECT_TRUE(settled.settled);

  EXPECT_EQ(read_glossary(file_, settled.identity, later).outcome, Outcome::unchanged);
  FileIdentity other = *settled.identity;
  other.change_nanoseconds += 1;
  EXPECT_EQ(read_glossary(file_, other, later).outcome, Outcome::loaded);

  // The store reads a file again at every look until it has settled.
  GlossaryState state;
  apply_glossary_load(state, std::move(fresh));
  EXPECT_FALSE(state.settled);
  apply_glossary_load(state, std::move(settled));
  EXPECT_TRUE(state.settled);
}

// Lookups share the one parsed copy of a term, also those that all meet a
// fresh file at once: a big value is never copied per reader.
TEST_F(GlossaryTest, LookupsShareOneParsedCopy) {
  std::string big = R"({"abc": [)";
  for (int i = 0; i < 200000; ++i) big += R"("definition",)";
  big += R"("last"]})";
  write(big);
  // A file read while fresh would be read again at each look: this one is
  // read well after its last write.
  Glossary glossary(file_, [] { return settled_clock(); });
  constexpr int kReaders = 8;
  std::vector<const json*> seen(kReaders, nullptr);
  {
    std::latch go(kReaders);
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.emplace_back([&, i] {
        go.arrive_and_wait();
        Glossary::Found found = glossary.find("abc");
        seen[i] = found.value.get();
      });
    }
  }
  ASSERT_NE(seen[0], nullptr);
  for (int i = 1; i < kReaders; ++i) EXPECT_EQ(seen[i], seen[0]) << "reader " << i;
  EXPECT_EQ(glossary.find("ABC").value.get(), seen[0]);
}

TEST_F(GlossaryTest, TemplateIsWrittenOnlyWhenMissing) {
  fs::path nested = dir_ / "a" / "b" / "glossary.json";
  write_glossary_template_if_missing(nested);
  std::ifstream in(nested, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, glossary_template);
  ASSERT_GE(content.size(), 2u);
  EXPECT_EQ(content.substr(content.size() - 2), "}\n");
  // Entries in their order, indented by two spaces, an empty line between them.
  auto at = [&](const char* text) { return content.find(text); };
  EXPECT_LT(at("\n  \"_note\""), at("\n\n  \"PXP\""));
  EXPECT_LT(at("\n\n  \"PXP\""), at("\n\n  \"SOP\""));
  EXPECT_LT(at("\n\n  \"SOP\""), at("\n\n  \"OQ\""));

  Glossary glossary(nested);
  EXPECT_EQ(glossary.terms(), (std::vector<std::string>{"oq", "pxp", "sop"}));
  Answer pxp = lookup(glossary, "PXP");
  EXPECT_EQ(pxp.status, 200);
  std::string definition = pxp.body["entries"][0]["senses"][0]["definition"];
  EXPECT_EQ(definition.rfind("Project eXPerience: the programme that rebuilds the customer "
                             "journey.",
                             0),
            0u);
  EXPECT_NE(definition.find("[PXP project page]("), std::string::npos);
  EXPECT_EQ(definition.substr(definition.size() - 26), "for the plan and the team.");
  EXPECT_EQ(lookup(glossary, "sop").body["entries"][0]["senses"][0]["definition"],
            "Standard operating procedure. The list is kept on the intranet.");
  Answer oq = lookup(glossary, "OQ");
  EXPECT_EQ(oq.body["entries"][0]["partOfSpeech"], "company");
  EXPECT_EQ(oq.body["entries"][0]["senses"][0]["definition"], "Ostrovel, the company.");
  EXPECT_EQ(oq.body["entries"][0]["senses"][0]["examples"], json{"OQ is hiring."});
  EXPECT_EQ(oq.body["source"]["license"]["name"], "Internal");

  // An existing file, even an empty one, is never replaced.
  write("");
  write_glossary_template_if_missing(file_);
  EXPECT_EQ(fs::file_size(file_), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// What a hostile file at the glossary's path does to the store. Each case
// starts from a good file, puts the hostile one in its place, and then the
// store must answer at once from the last good terms, within bounded memory,
// with a short sentence; and see the repaired file afterwards.
struct HostileFile {
  const char* name;
  // Puts the hostile file at `file`, using `dir` for anything it points to.
  std::function<void(const fs::path& dir, const fs::path& file)> place;
  // The error sentence starts with this; "{path}" stands for the file's path.
  std::string error_prefix;
  // True when the file could not be read at all: its modification time is
  // not recorded, so a repair that keeps that time is still seen.
  bool read_fails;
};

void PrintTo(const HostileFile& file, std::ostream* out) { *out << file.name; }

constexpr std::size_t kSizeLimit = 16u << 20;
constexpr std::size_t kDeep = 100000;

std::string secret() {
  std::string s = "\"";
  for (int i = 0; i < 20000; ++i) s += "SECRET-";
  return s;
}

const std::string kNotJson = "The glossary file glossary.json is not valid JSON: ";

const HostileFile kHostileFiles[] = {
    {"deep_in_an_ignored_key",
     [](const fs::path&, const fs::path& file) {
       write_file(file, R"({"abc": 1, "_note": )" + std::string(kDeep, '[') +
                            std::string(kDeep, ']') + "}");
     },
     kNotJson + "values are nested more than 64 levels deep", false},
    {"deep_under_entries",
     [](const fs::path&, const fs::path& file) {
       write_file(file, R"({"abc": {"entries": )" + std::string(kDeep, '[') +
                            std::string(kDeep, ']') + "}}");
     },
     kNotJson + "values are nested more than 64 levels deep", false},
    {"fifo",
     [](const fs::path&, const fs::path& file) {
       fs::remove(file);
       ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
     },
     "The glossary file {path} is not a regular file", true},
    {"link_to_dev_zero",
     [](const fs::path&, const fs::path& file) {
       fs::remove(file);
       fs::create_symlink("/dev/zero", file);
     },
     "The glossary file {path} is not a regular file", true},
    {"over_the_size_limit",
     [](const fs::path&, const fs::path& file) {
       std::string body = R"({"abc": ")";
       body += std::string(kSizeLimit - body.size() - 1, 'x') + "\"}";
       write_file(file, body);
     },
     "The glossary file {path} is larger than 16 MiB", true},
    // Empty lists: three bytes each in the file, tens of bytes in memory.
    {"amplifying",
     [](const fs::path&, const fs::path& file) {
       std::string body = R"({"abc": [)";
       for (std::size_t i = 0; i < kMaxGlossaryValues; ++i) body += "[],";
       write_file(file, body + "[]]}");
     },
     "The glossary file {path} holds more than 500,000 JSON values; make it smaller.", false},
    {"not_utf8",
     [](const fs::path&, const fs::path& file) { write_file(file, "{\"abc\": \"\xff\"}"); },
     kNotJson + "the file is not UTF-8 text", true},
    {"link_to_another_file",
     [](const fs::path& dir, const fs::path& file) {
       write_file(dir / "elsewhere", secret());
       fs::remove(file);
       fs::create_symlink(dir / "elsewhere", file);
     },
     kNotJson + "parse error", false},
};

class HostileGlossaryTest : public GlossaryTest,
                            public ::testing::WithParamInterface<HostileFile> {};

TEST_P(HostileGlossaryTest, AnswersFromTheLastGoodTermsAndSeesTheRepair) {
  const HostileFile& hostile = GetParam();
  write(R"({"abc": "first"})");
  Glossary glossary(file_);
  ASSERT_EQ(glossary.terms(), std::vector<std::string>{"abc"});

  hostile.place(dir_, file_);
  std::string prefix = hostile.error_prefix;
  if (auto at = prefix.find("{path}"); at != std::string::npos) prefix.replace(at, 6, file_);
  {
    testing::Watchdog watchdog(std::string("the glossary with a hostile file: ") + hostile.name);
    std::optional<std::string> error = glossary.error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->substr(0, prefix.size()), prefix) << error->substr(0, 300);
    // A short excerpt at most: never the file, nor what a link points to.
    EXPECT_LE(error->size(), file_.string().size() + 200) << error->substr(0, 300);
    EXPECT_EQ(error->find("SECRET-SECRET-SECRET-SECRET-SECRET-"), std::string::npos);

    EXPECT_EQ(glossary.terms(), std::vector<std::string>{"abc"});
    EXPECT_EQ(lookup(glossary, "abc").status, 200);
    Answer unknown = lookup(glossary, "zzz");
    EXPECT_EQ(unknown.status, 500);
    EXPECT_EQ(unknown.body["message"], *error);
    EXPECT_EQ(json::parse(abbr_index(glossary).body)["error"], *error);
  }

  // The repaired file keeps the hostile one's time when that could not be
  // read at all, as a save within one clock tick would.
  fs::file_time_type hostile_time = fs::last_write_time(file_);
  fs::remove(file_);
  write(R"({"xyz": "fixed"})");
  if (hostile.read_fails) fs::last_write_time(file_, hostile_time);
  EXPECT_EQ(glossary.error(), std::nullopt);
  EXPECT_EQ(glossary.terms(), std::vector<std::string>{"xyz"});
}

INSTANTIATE_TEST_SUITE_P(Files, HostileGlossaryTest, ::testing::ValuesIn(kHostileFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// A term whose answer would pass the answer's bound is answered with a
// sentence that says which and where; the other terms answer as ever.
TEST_F(GlossaryTest, ATermTooLargeToAnswerGetsASentence) {
  std::string file = R"({"small": "A word.", "Huge": [)";
  while (file.size() <= kMaxGlossaryAnswerBytes) file += R"("a definition",)";
  write(file + R"("the last"]})");
  Glossary glossary(file_);
  Answer huge = lookup(glossary, "HUGE");
  EXPECT_EQ(huge.status, 500);
  EXPECT_EQ(huge.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(huge.body, (json{{"title", "The glossary file has a problem"},
                             {"message",
                              "The glossary's entry for HUGE is larger than 1 MiB, too "
                              "large to show; shorten it in " +
                                  file_.string() + "."}}));
  EXPECT_EQ(lookup(glossary, "small").status, 200);
}

TEST_F(GlossaryTest, DepthAndSizeLimitsAdmitFilesAtTheLimit) {
  // 64 levels: the top object and 63 lists inside it.
  std::string deep = R"({"abc": )" + std::string(63, '[') + std::string(63, ']');
  std::string body = deep + R"(, "_pad": ")";
  body += std::string(kSizeLimit - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kSizeLimit);
  write(body);
  Glossary glossary(file_);
  EXPECT_EQ(glossary.error(), std::nullopt);
  EXPECT_EQ(glossary.terms(), std::vector<std::string>{"abc"});

  // As many values as allowed: the object, the list and what it holds.
  std::string many = R"({"many": [)";
  for (std::size_t i = 0; i < kMaxGlossaryValues - 3; ++i) many += "0,";
  write(many + "0]}");
  EXPECT_EQ(glossary.error(), std::nullopt);
  EXPECT_EQ(glossary.terms(), std::vector<std::string>{"many"});
}

}  // namespace
}  // namespace harlowmere::core
