/*
 * Checks word normalisation, the split of meetings into passages and ranked passage search against
 * exact expected values. Meetings are built in memory by meeting_with, with every bubble spoken by
 * Ann. Passages come from build_passages and hits from search_library over a Library of those
 * meetings. Scores are recomputed here with BM25 (k1 1.5, b 0.75) and a coverage factor, so a
 * change to any of these constants fails the score test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "library/search.h"
#include "library/tokenize.h"

namespace harlowmere::library {
namespace {

using Tokens = std::vector<std::string>;

TEST(LibraryTokens, NormaliseWords) {
  // The cases pin these rules: text is lower-cased, and straight or curly possessive endings are
  // dropped. Stop words and one-character words go, inner hyphens and apostrophes stay but outer
  // ones do not. A trailing s comes off only while four or more characters remain and the word
  // does not end in ss, so news gives new while bus, gas and class stay.
  const std::vector<std::pair<const char*, Tokens>> cases = {
      {"The Meetings' owner's ROADMAP-", {"meeting", "owner", "roadmap"}},
      {"class bus news", {"class", "bus", "new"}},
      {"it's", {}},
      {"a b c I", {}},
      {"the and of", {}},
      {"x-ray co-op--", {"x-ray", "co-op"}},
      {"owner\u2019s Anne\u2019s\u2019", {"owner", "anne"}},
      {"\u2019s's", {}},  // no letter to start a word
      {"-leading 'quoted'", {"leading", "quoted"}},
      {"I's x's", {}},                  // possessive strips to one character
      {"ours yours", {"our", "your"}},  // plural after the stop-word check
      {"cats's boss's", {"cat", "boss"}},
      {"gas", {"gas"}},
      {"2024 q3 9", {"2024", "q3"}},
      {"caf\u00e9s \u00c9COLE", {"caf\u00e9", "\u00e9cole"}},
      {"\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2"}},  // final sigma
      {"STRASSE Stra\u00dfe", {"strasse", "stra\u00dfe"}},
      {"\u0130stanbul", {"stanbul"}},  // U+0130 lower-cases to i + U+0307, which ends the word
      {"\u6771\u4eac\u90fd", {"\u6771\u4eac\u90fd"}},
      {"\u00b2\u00b3 \u2167x", {"\u00b2\u00b3", "\u2177x"}},  // other numbers count as digits
      {"e-mail\u2014reply", {"e-mail", "reply"}},             // an em dash ends a word
      {"don\u2019t won't", {"don\u2019t", "won't"}},
      {"bus's", {"bus"}},  // too short for the plural rule once "'s" is gone
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(tokenize(text), tokens) << text;
}

// The id is the title plus .json, and each text becomes one bubble by Ann, so expected tokens can
// count on that speaker name.
Meeting meeting_with(std::string title, std::vector<std::string> texts, std::string summary = "",
                     std::int64_t start = 0) {
  Meeting m;
  m.id = title + ".json";
  m.title = std::move(title);
  m.summary = std::move(summary);
  m.start_ms = start;
  for (auto& t : texts) m.bubbles.push_back({"Ann", "", std::move(t)});
  return m;
}

std::vector<long> first_bubbles(const std::vector<Passage>& passages) {
  std::vector<long> out;
  for (const auto& p : passages) out.push_back(p.first_bubble);
  return out;
}

TEST(LibraryPassages, CloseAtEightBubblesOr1600Bytes) {
  struct Case {
    const char* label;
    std::vector<std::size_t> lengths;
    std::vector<long> firsts;
  };
  // Each case lists bubble text lengths and the first bubble of every passage they should make. A
  // passage closes after eight bubbles, or before a bubble that would take its bubble texts past
  // 1600 bytes. So 800 plus 800 stays one passage, 800 plus 801 makes two, and a 2000-byte bubble
  // stands alone.
  const std::vector<Case> cases = {
      {"nine short", std::vector<std::size_t>(9, 5), {0, 8}},
      {"eight short", std::vector<std::size_t>(8, 5), {0}},
      {"exactly 1600", {800, 800}, {0}},
      {"one over 1600", {800, 801}, {0, 1}},
      {"long bubble alone", {10, 2000, 10}, {0, 1, 2}},
      {"long bubble first", {2000, 10}, {0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (std::size_t n : c.lengths) texts.emplace_back(n, 'w');
    const auto passages = build_passages({meeting_with("t", texts)});
    EXPECT_EQ(first_bubbles(passages), c.firsts) << c.label;
  }
}

TEST(LibraryPassages, TextTokensAndSummaryPassage) {
  // Passage text is one [speaker] text line per bubble. Tokens run title words first, then each
  // speaker and their words. The summary gets its own passage with first_bubble -1, whose tokens
  // are the title's followed by the summary's.
  Meeting m = meeting_with("Budget Plans", {"first words"}, "Agreed totals");
  m.bubbles.push_back("Voice 2", "", "second");
  const auto passages = build_passages({m});
  ASSERT_EQ(passages.size(), 2u);
  EXPECT_EQ(passages[0].text, "[Ann] first words\n[Voice 2] second");
  EXPECT_EQ(passages[0].tokens,
            (Tokens{"budget", "plan", "ann", "first", "word", "voice", "second"}));
  EXPECT_EQ(passages[1].text, "[Summary] Agreed totals");
  EXPECT_EQ(passages[1].tokens, (Tokens{"budget", "plan", "agreed", "total"}));
  EXPECT_EQ(passages[1].first_bubble, -1);
  // A summary of white space only still makes a passage.
  EXPECT_EQ(build_passages({meeting_with("t", {"x"}, " ")}).size(), 2u);
}

TEST(LibrarySearch, ScoresWithBm25AndCoverage) {
  // Two passages: one with both terms, one with "budget" only.
  const Library library(std::vector<Meeting>{
      meeting_with("One", {"budget review budget"}, "", 2),
      meeting_with("Two", {"budget only here"}, "", 1),
  });
  const auto hits = search_library(library, "review budgets", 10);
  ASSERT_EQ(hits.size(), 2u);
  // Tokens: [one ann budget review budget] (5) and [two ann budget here] (4).
  const double n = 2, avgdl = 4.5;
  // Counting title and speaker, the passages hold 5 and 4 tokens, so avgdl is 4.5. budget is in
  // both passages and review in one, so idf(2) is log(0.5 / 2.5 + 1) = log 1.2 and idf(1) is log
  // 2; the query word budgets normalises to budget.
  const auto idf = [&](double df) { return std::log((n - df + 0.5) / (df + 0.5) + 1.0); };
  const auto term = [&](double idf_t, double tf, double dl) {
    return idf_t * tf * (1.5 + 1.0) / (tf + 1.5 * (1.0 - 0.75 + 0.75 * dl / avgdl));
  };
  const double first = term(idf(2), 2, 5) + term(idf(1), 1, 5);
  // The second passage matches one of the two query terms, so its score is scaled by 0.5 * 1/2 +
  // 0.5 = 0.75; the first matches both, so its factor is 1.
  const double second = term(idf(2), 1, 4) * (0.5 * 1 / 2 + 0.5);
  EXPECT_EQ(hits[0].meeting, 0u);
  EXPECT_DOUBLE_EQ(hits[0].score, first);
  EXPECT_EQ(hits[1].meeting, 1u);
  EXPECT_DOUBLE_EQ(hits[1].score, second);
  EXPECT_EQ(hits[1].text, "[Ann] budget only here");
}

// Title tokens are in every passage, the summary's too. So nine bubbles give hits starting at 0
// and 8, plus the summary at -1. Sorting makes the check indifferent to the order of these hits.
TEST(LibrarySearch, TitleWordsMatchEveryPassageOfTheMeeting) {
  std::vector<std::string> texts(9, "talk");
  const Library library(std::vector<Meeting>{meeting_with("Roadmap", texts, "notes"),
                                             meeting_with("Other", {"nothing"})});
  const auto hits = search_library(library, "roadmap", 10);
  std::vector<long> firsts;
  for (const auto& h : hits) {
    EXPECT_EQ(h.meeting, 0u);
    firsts.push_back(h.first_bubble);
  }
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(firsts, (std::vector<long>{-1, 0, 8}));
}

// The scores are equal and meeting 0 stays first although its start time is later, so start_ms
// does not break ties.
TEST(LibrarySearch, EqualScoresKeepLibraryAndPassageOrder) {
  const Library library(std::vector<Meeting>{meeting_with("new", {"same words"}, "", 9),
                                             meeting_with("old", {"same words"}, "", 1)});
  const auto hits = search_library(library, "words", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].meeting, 0u);
  EXPECT_EQ(hits[1].meeting, 1u);
  EXPECT_EQ(hits[0].score, hits[1].score);
}

TEST(LibrarySearch, NoTermsOrNoPassagesGiveNoHits) {
  const Library library(std::vector<Meeting>{meeting_with("t", {"the plan"})});
  // Neither stop words alone, one-letter words alone, an empty library nor an absent word yield
  // hits. Forms of one word collapse to a single term and give one hit.
  EXPECT_TRUE(search_library(library, "the and of", 5).empty());
  EXPECT_TRUE(search_library(library, "x y", 5).empty());
  EXPECT_TRUE(search_library(Library(), "plan", 5).empty());
  EXPECT_TRUE(search_library(library, "absent", 5).empty());
  EXPECT_EQ(search_library(library, "plan plans PLAN", 5).size(), 1u);
}

// Each bubble is i + 1 letters z followed by ok; with a limit of 2 only two hits return, best
// first.
TEST(LibrarySearch, LimitKeepsTheBestHits) {
  std::vector<Meeting> library;
  for (int i = 0; i < 5; ++i) {
    library.push_back(
        meeting_with("m" + std::to_string(i), {std::string(i + 1, 'z') + " ok"}, "", i));
  }
  // Every passage holds "ok" once; the shortest passages score highest.
  const auto hits = search_library(Library(std::move(library)), "ok", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_GE(hits[0].score, hits[1].score);
}

}  // namespace
}  // namespace harlowmere::library
