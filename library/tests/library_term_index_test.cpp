#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/search_index.h"

namespace harlowmere::library {
namespace {

using Postings = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // passage, count
using TermPostings = std::map<std::string, Postings>;

// Meeting `i`: a few hundred bubbles, so passage numbers pass 127 (two
// bytes each), and one bubble that repeats a word 300 times (a count of
// two bytes); most words turn up in some meetings only.
Meeting numbered_meeting(int i) {
  Meeting m;
  m.id = std::to_string(i) + ".json";
  m.title = "meeting " + std::to_string(i);
  const int bubbles = 1100 + 37 * i;
  for (int b = 0; b < bubbles; ++b) {
    std::string text = "common w" + std::to_string(b % (3 + i)) + " n" + std::to_string(b);
    if (b == 500 + i) {
      for (int r = 0; r < 300; ++r) text += " echo";
    }
    m.bubbles.push_back({"Ann", "", text});
  }
  if (i % 2 == 0) m.summary = "summary words " + std::to_string(i);
  return m;
}

TermPostings postings_of(const MeetingIndex& index) {
  TermPostings out;
  index.for_each_term([&](std::string_view term, const Posting* first, const Posting* last) {
    Postings& list = out[std::string(term)];
    for (const Posting* p = first; p != last; ++p) list.push_back({p->passage, p->count});
  });
  return out;
}

// Every meeting's postings as the index gives them back, by slot.
std::map<std::uint32_t, TermPostings> read_back(const TermIndex& terms,
                                                const std::vector<std::string>& words) {
  std::map<std::uint32_t, TermPostings> out;
  for (const std::string& word : words) {
    const TermIndex::Term* term = terms.find(word);
    if (term == nullptr) continue;
    TermIndex::Runs runs(*term);
    std::uint32_t slot = 0;
    PostingRun run;
    while (runs.next(slot, run)) {
      const std::uint32_t size = run.size();
      Postings& list = out[slot][word];
      EXPECT_TRUE(list.empty()) << word << " twice for slot " << slot;
      for (Posting p{}; run.next(p);) list.push_back({p.passage, p.count});
      EXPECT_EQ(list.size(), size) << word;
    }
  }
  return out;
}

TEST(LibraryTermIndex, GivesBackEveryMeetingsPostingsAfterThreadedAddsAndCompaction) {
  constexpr int kMeetings = 24;
  std::vector<std::unique_ptr<MeetingIndex>> indexes;
  std::vector<TermPostings> expected;
  for (int i = 0; i < kMeetings; ++i) {
    indexes.push_back(std::make_unique<MeetingIndex>(numbered_meeting(i)));
    expected.push_back(postings_of(*indexes.back()));
  }
  ASSERT_GT(expected[0]["common"].back().first, 127u);
  ASSERT_EQ(expected[0]["echo"].size(), 1u);
  ASSERT_EQ(expected[0]["echo"][0].second, 300u);
  std::set<std::string> distinct;
  for (const TermPostings& meeting : expected) {
    for (const auto& [word, list] : meeting) distinct.insert(word);
  }
  const std::vector<std::string> words(distinct.begin(), distinct.end());

  // Four threads add at once; each meeting is known by the slot it got.
  TermIndex terms;
  std::vector<std::uint32_t> slot_of(kMeetings);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kMeetings; i += 4) slot_of[i] = terms.add(*indexes[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(terms.slot_count(), static_cast<std::uint32_t>(kMeetings));

  const auto by_slot = read_back(terms, words);
  for (int i = 0; i < kMeetings; ++i) {
    ASSERT_TRUE(by_slot.contains(slot_of[i])) << i;
    EXPECT_EQ(by_slot.at(slot_of[i]), expected[i]) << "meeting " << i;
  }

  // Removing most meetings makes compacting worth it; it keeps the others'
  // postings under their new slots, in place.
  for (int i = 0; i < kMeetings; ++i) {
    if (i % 6 != 0) terms.remove(slot_of[i]);
  }
  EXPECT_NE(terms.find("w25"), nullptr);
  // In place: a copy would move the index into the calling thread's arena
  // and leave holes the allocator cannot give back where it was.
  const std::uint8_t* const common_runs = terms.find("common")->runs.data();
  std::vector<std::uint32_t> renumbered;
  terms.compact(renumbered);
  EXPECT_EQ(terms.find("common")->runs.data(), common_runs);
  EXPECT_EQ(terms.slot_count(), static_cast<std::uint32_t>(kMeetings / 6));
  EXPECT_EQ(terms.removed_bytes(), 0u);
  const auto kept = read_back(terms, words);
  EXPECT_EQ(kept.size(), static_cast<std::size_t>(kMeetings / 6));
  for (int i = 0; i < kMeetings; ++i) {
    if (i % 6 != 0) {
      EXPECT_EQ(renumbered[slot_of[i]], UINT32_MAX);
      continue;
    }
    ASSERT_TRUE(kept.contains(renumbered[slot_of[i]])) << i;
    EXPECT_EQ(kept.at(renumbered[slot_of[i]]), expected[i]) << "meeting " << i;
  }
  EXPECT_EQ(terms.find("w25"), nullptr) << "a word of a removed meeting only";

  // Meetings added after it go on after the kept ones.
  MeetingIndex again(numbered_meeting(1));
  const std::uint32_t slot = terms.add(again);
  EXPECT_EQ(slot, static_cast<std::uint32_t>(kMeetings / 6));
  EXPECT_EQ(read_back(terms, words).at(slot), expected[1]);
}

}  // namespace
}  // namespace harlowmere::library
