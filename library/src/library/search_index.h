#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
// tokenising any text again. Its terms are handed to the library's
// TermIndex, which then finds the postings of a term in every meeting.
class MeetingIndex {
 public:
  MeetingIndex() = default;
  explicit MeetingIndex(const Meeting& meeting);

  const std::vector<PassageSpan>& passages() const { return passages_; }
  std::uint64_t token_count() const { return token_count_; }
  const Posting* postings() const { return postings_.data(); }

  // Calls `on_term(term, begin, end)` for each distinct term in byte order
  // with where its postings lie; nothing once the terms were dropped.
  template <typename OnTerm>
  void for_each_term(OnTerm&& on_term) const {
    std::uint32_t text_begin = 0;
    std::uint32_t postings_begin = 0;
    for (std::size_t i = 0; i < term_ends_.size(); ++i) {
      const std::string_view term =
          std::string_view(term_text_).substr(text_begin, term_ends_[i] - text_begin);
      on_term(term, postings_begin, posting_ends_[i]);
      text_begin = term_ends_[i];
      postings_begin = posting_ends_[i];
    }
  }
  // Gives back the terms' room once a TermIndex holds them.
  void drop_terms();

 private:
  std::vector<PassageSpan> passages_;
  std::uint64_t token_count_ = 0;
  std::string term_text_;                    // the distinct terms in byte order, one after another
  std::vector<std::uint32_t> term_ends_;     // where each term ends in term_text_
  std::vector<std::uint32_t> posting_ends_;  // where each term's postings end
  std::vector<Posting> postings_;
};

// The terms of a whole library: for each term, the meetings that hold it,
// each named by the slot it was given when added, in slot order, with where
// the term's postings lie in that meeting's index. A meeting is added once
// and removed once; slots are never given twice, so a removed meeting's
// entries can stay until compacted() makes a copy without them.
class TermIndex {
 public:
  struct Occurrence {
    std::uint32_t slot;
    std::uint32_t begin;  // into the meeting's postings
    std::uint32_t end;
  };

  // Takes in the terms of `index` under a new slot, which it returns, and
  // drops them from `index`.
  std::uint32_t add(MeetingIndex& index);
  void remove(std::uint32_t slot);

  // The meetings holding `term`, by slot; removed slots included.
  std::pair<const Occurrence*, const Occurrence*> find(std::string_view term) const;

  // Gives back the room kept for more meetings.
  void shrink_to_fit();

  std::uint32_t slot_count() const { return static_cast<std::uint32_t>(removed_.size()); }
  // Whether removed slots outnumber the meetings still in.
  bool worth_compacting() const;
  // A copy without the removed slots, the others numbered again in the
  // same order; `renumbered` gets the new slot of each old one (UINT32_MAX
  // for a removed one).
  std::shared_ptr<TermIndex> compacted(std::vector<std::uint32_t>& renumbered) const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> terms_;
  std::vector<std::vector<Occurrence>> occurrences_;  // by term number
  std::vector<bool> removed_;                         // by slot
  std::uint32_t removed_count_ = 0;
};

// The spans of a meeting's passages (lengths left at zero), in passage
// order: bubble passages, then the summary passage when there is a summary.
std::vector<PassageSpan> passage_spans(const Meeting& meeting);

// The text a passage shows.
std::string passage_text(const Meeting& meeting, const PassageSpan& span);

}  // namespace harlowmere::library
