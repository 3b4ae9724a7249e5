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

// A quick hash of a term, eight bytes at a time: every token of every file
// read goes through it.
std::uint64_t hash_text(std::string_view text);

// The search index of one meeting, built once when its file is read: what a
// query needs (passage lengths and the counts of its terms) without
// tokenising any text again. Its terms and their postings are then handed
// to the library's TermIndex, which keeps each term's postings of every
// meeting together.
class MeetingIndex {
 public:
  MeetingIndex() = default;
  explicit MeetingIndex(const Meeting& meeting);

  const std::vector<PassageSpan>& passages() const { return passages_; }
  std::uint64_t token_count() const { return token_count_; }

  // Calls `on_term(term, first, last)` for each distinct term, in the order
  // first met, with its postings in passage order; nothing once the terms were dropped.
  template <typename OnTerm>
  void for_each_term(OnTerm&& on_term) const {
    std::uint32_t text_begin = 0;
    std::uint32_t postings_begin = 0;
    for (std::size_t i = 0; i < term_ends_.size(); ++i) {
      const std::string_view term =
          std::string_view(term_text_).substr(text_begin, term_ends_[i] - text_begin);
      on_term(term, postings_.data() + postings_begin, postings_.data() + posting_ends_[i]);
      text_begin = term_ends_[i];
      postings_begin = posting_ends_[i];
    }
  }
  // Gives back the terms' room once a TermIndex holds them.
  void drop_terms();

 private:
  std::vector<PassageSpan> passages_;
  std::uint64_t token_count_ = 0;
  std::string term_text_;                    // the distinct terms, one after another
  std::vector<std::uint32_t> term_ends_;     // where each term ends in term_text_
  std::vector<std::uint32_t> posting_ends_;  // where each term's postings end
  std::vector<Posting> postings_;
};

// The terms of a whole library: for each term, its postings in every
// meeting that holds it, one meeting after another, so that a query reads
// each term's postings in one sweep. Meetings are named by the slot each
// was given when added. A meeting is added once and removed once; slots are
// never given twice, so a removed meeting's postings can stay until
// compacted() makes a copy without them.
class TermIndex {
 public:
  // A meeting's run of postings in a term's list.
  struct Occurrence {
    std::uint32_t slot;
    std::uint32_t begin;
    std::uint32_t end;
  };
  struct Term {
    std::vector<Occurrence> meetings;  // in slot order
    std::vector<Posting> postings;
  };

  // Takes in the terms of `index` under a new slot, which it returns, and
  // drops them from `index`.
  std::uint32_t add(MeetingIndex& index);
  void remove(std::uint32_t slot);

  // What the library holds of `term` (removed slots included), or null.
  const Term* find(std::string_view term) const;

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
    std::size_t operator()(std::string_view s) const { return hash_text(s); }
  };
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> numbers_;
  std::vector<Term> terms_;    // by number
  std::vector<bool> removed_;  // by slot
  std::uint32_t removed_count_ = 0;
};

// The spans of a meeting's passages (lengths left at zero), in passage
// order: bubble passages, then the summary passage when there is a summary.
std::vector<PassageSpan> passage_spans(const Meeting& meeting);

// The text a passage shows.
std::string passage_text(const Meeting& meeting, const PassageSpan& span);

}  // namespace harlowmere::library
