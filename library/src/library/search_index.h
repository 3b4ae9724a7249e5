#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
    for_each_hashed_term([&](std::string_view term, std::uint64_t, const Posting* first,
                             const Posting* last) { on_term(term, first, last); });
  }
  // The same, with each term's hash_text() as worked out when it was first met.
  template <typename OnTerm>
  void for_each_hashed_term(OnTerm&& on_term) const {
    if (!terms_) return;
    const Terms& t = *terms_;
    std::uint32_t text_begin = 0;
    std::uint32_t postings_begin = 0;
    for (std::size_t i = 0; i < t.term_ends.size(); ++i) {
      const std::string_view term =
          std::string_view(t.term_text).substr(text_begin, t.term_ends[i] - text_begin);
      on_term(term, t.term_hashes[i], t.postings.data() + postings_begin,
              t.postings.data() + t.posting_ends[i]);
      text_begin = t.term_ends[i];
      postings_begin = t.posting_ends[i];
    }
  }
  // Gives back the terms' room once a TermIndex holds them.
  void drop_terms() { terms_.reset(); }

 private:
  // Held apart, so that a meeting keeps nothing of them once dropped.
  struct Terms {
    std::string term_text;                    // the distinct terms, one after another
    std::vector<std::uint32_t> term_ends;     // where each term ends in term_text
    std::vector<std::uint64_t> term_hashes;   // hash_text of each term
    std::vector<std::uint32_t> posting_ends;  // where each term's postings end
    std::vector<Posting> postings;
  };
  std::vector<PassageSpan> passages_;
  std::uint64_t token_count_ = 0;
  std::unique_ptr<Terms> terms_;
};

// Reads one LEB128 number at `at` and moves past it.
inline std::uint32_t read_number(const std::uint8_t*& at) {
  std::uint32_t value = 0;
  int shift = 0;
  std::uint8_t byte = 0;
  do {
    byte = *at++;
    value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    shift += 7;
  } while (byte & 0x80);
  return value;
}

// The postings of one meeting in one term's list, read in passage order.
// Each posting is two LEB128 numbers: the passage's distance from the one
// before (from 0 for the first) and the count. Most take two bytes in place
// of eight, which is most of what a library's index holds.
class PostingRun {
 public:
  PostingRun() = default;
  PostingRun(const std::uint8_t* begin, const std::uint8_t* end) : at_(begin), end_(end) {}
  bool next(Posting& posting) {
    if (at_ == end_) return false;
    passage_ += read_number(at_);
    posting = {passage_, read_number(at_)};
    return true;
  }
  // How many postings the run holds: each number ends in a byte whose high
  // bit is clear.
  std::uint32_t size() const;
  // The postings not yet read, as stored.
  const std::uint8_t* begin() const { return at_; }
  const std::uint8_t* end() const { return end_; }

 private:
  const std::uint8_t* at_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint32_t passage_ = 0;
};

// The terms of a whole library: for each term, its postings in every
// meeting that holds it, one meeting after another, so that a query reads
// each term's postings in one sweep. Meetings are named by the slot each
// was given when added. A meeting is added once and removed once; slots are
// never given twice, so a removed meeting's postings can stay until
// compact() drops them.
//
// add() may be called from several threads at once (the terms are kept in
// shards by their hash, each under its own lock); everything else is for
// one thread at a time, with no add() running.
class TermIndex {
 public:
  // A term's postings in every meeting that holds it, in the order the
  // meetings were added: per meeting its slot and the length in bytes of
  // its postings (LEB128 numbers), then the postings. One block of bytes a
  // term, so that a library holds no more than it reads.
  struct Term {
    std::vector<std::uint8_t> runs;
  };
  // Walks a term's runs, one meeting's postings at a time.
  class Runs {
   public:
    explicit Runs(const Term& term)
        : at_(term.runs.data()), end_(term.runs.data() + term.runs.size()) {}
    bool next(std::uint32_t& slot, PostingRun& postings) {
      if (at_ == end_) return false;
      slot = read_number(at_);
      const std::uint32_t length = read_number(at_);
      postings = PostingRun(at_, at_ + length);
      at_ += length;
      return true;
    }

   private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
  };

  TermIndex() = default;
  TermIndex(const TermIndex&) = delete;
  TermIndex& operator=(const TermIndex&) = delete;

  // Takes in the terms of `index` under a new slot, which it returns, and
  // drops them from `index`.
  std::uint32_t add(MeetingIndex& index);
  void remove(std::uint32_t slot);
  // Whether a term's postings grow by an eighth rather than double when
  // full. Doubling suits a library read whole; a library that takes a few
  // meetings at a time would otherwise hold up to twice the postings of
  // every term a changed meeting names (each compaction leaves them exact,
  // and the next change doubles them again).
  void grow_tightly(bool tightly) { grow_tightly_ = tightly; }

  // What the library holds of `term` (removed slots included), or null.
  const Term* find(std::string_view term) const;

  std::uint32_t slot_count() const { return static_cast<std::uint32_t>(removed_.size()); }
  // Whether removed meetings hold enough of the index's bytes that a copy
  // without them pays: an eighth of what the meetings still in hold. By
  // bytes, not by count: one large meeting rewritten again and again
  // leaves one removed slot after another, each as large as the meeting.
  bool worth_compacting() const;
  // The bytes of postings the index holds, removed meetings' included.
  std::uint64_t bytes() const { return bytes_; }
  // The bytes of postings the index holds for removed meetings.
  std::uint64_t removed_bytes() const { return removed_bytes_; }
  // Drops the removed slots, numbering the others again in the same
  // order; `renumbered` gets the new slot of each old one (UINT32_MAX for a
  // removed one). Terms no meeting holds any more are dropped.
  void compact(std::vector<std::uint32_t>& renumbered);

 private:
  // A term's text with its hash, so that the hash is worked out once.
  struct HashedText {
    std::string_view text;
    std::uint64_t hash;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return hash_text(s); }
    std::size_t operator()(const HashedText& h) const { return h.hash; }
  };
  struct TextEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const HashedText& a, std::string_view b) const { return a.text == b; }
    bool operator()(std::string_view a, const HashedText& b) const { return a == b.text; }
  };
  struct Shard {
    std::mutex lock;
    std::unordered_map<std::string, std::uint32_t, TextHash, TextEqual> numbers;
    std::vector<Term> terms;  // by number
  };
  static constexpr std::size_t kShards = 64;
  static std::size_t shard_of(std::uint64_t hash) { return (hash >> 40) % kShards; }

  std::array<Shard, kShards> shards_;
  std::mutex slots_lock_;
  std::vector<bool> removed_;            // by slot
  std::vector<std::uint32_t> bytes_of_;  // the bytes each slot's runs take, by slot
  std::uint64_t bytes_ = 0;              // of every slot's runs
  std::uint64_t removed_bytes_ = 0;
  bool grow_tightly_ = false;
};

// The spans of a meeting's passages (lengths left at zero), in passage
// order: bubble passages, then the summary passage when there is a summary.
std::vector<PassageSpan> passage_spans(const Meeting& meeting);

// The text a passage shows.
std::string passage_text(const Meeting& meeting, const PassageSpan& span);

}  // namespace harlowmere::library
