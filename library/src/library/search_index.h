#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/meeting.h"

namespace harlowmere::library {

// A passage of one meeting: bubbles [first, end), or the summary when first
// is -1.
struct PassageSpan {
  std::int32_t first = 0;
  std::uint32_t end = 0;
  std::uint32_t length = 0;  // its tokens, the title's included
  std::uint32_t place = 0;   // where its first bubble lies in the meeting's Bubbles
};

// One term's count in one passage of a meeting.
struct Posting {
  std::uint32_t passage;  // index into MeetingIndex::passages
  std::uint32_t count;
};

// The search index of one meeting, built once when its file is read: what a
// query needs (passage lengths and the counts of its terms) without
// tokenising any text again.
class MeetingIndex {
 public:
  MeetingIndex() = default;
  explicit MeetingIndex(const Meeting& meeting);

  const std::vector<PassageSpan>& passages() const { return passages_; }
  std::uint64_t token_count() const { return token_count_; }

  // The postings of `term` in passage order; empty when no passage has it.
  std::pair<const Posting*, const Posting*> postings(std::string_view term) const;

 private:
  std::vector<PassageSpan> passages_;
  std::uint64_t token_count_ = 0;
  std::string term_text_;                    // the distinct terms in byte order, one after another
  std::vector<std::uint32_t> term_ends_;     // where each term ends in term_text_
  std::vector<std::uint32_t> posting_ends_;  // where each term's postings end
  std::vector<Posting> postings_;
};

// The spans of a meeting's passages (lengths left at zero), in passage
// order: bubble passages, then the summary passage when there is a summary.
std::vector<PassageSpan> passage_spans(const Meeting& meeting);

// The text a passage shows.
std::string passage_text(const Meeting& meeting, const PassageSpan& span);

}  // namespace harlowmere::library
