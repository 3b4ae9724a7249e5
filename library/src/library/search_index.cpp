#include "library/search_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "library/search.h"
#include "library/tokenize.h"

namespace harlowmere::library {
namespace {

// The distinct tokens of one meeting, numbered in the order they are met,
// their texts one after another.
class TermNumbers {
 public:
  TermNumbers() : slots_(64) {}

  std::uint32_t number(std::string_view token) {
    if ((ends_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = hash_text(token);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.number == kEmpty) {
        slot = {hash, static_cast<std::uint32_t>(ends_.size())};
        text_.append(token);
        ends_.push_back(static_cast<std::uint32_t>(text_.size()));
        hashes_.push_back(hash);
        return slot.number;
      }
      if (slot.hash == hash && text(slot.number) == token) return slot.number;
    }
  }
  std::size_t size() const { return ends_.size(); }
  std::string_view text(std::uint32_t number) const {
    const std::uint32_t begin = number == 0 ? 0 : ends_[number - 1];
    return std::string_view(text_).substr(begin, ends_[number] - begin);
  }
  std::string& texts() { return text_; }
  std::vector<std::uint32_t>& ends() { return ends_; }
  std::vector<std::uint64_t>& hashes() { return hashes_; }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t number = kEmpty;
  };
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.number == kEmpty) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].number != kEmpty) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two, at most half full
  std::string text_;
  std::vector<std::uint32_t> ends_;    // by number: where its text ends
  std::vector<std::uint64_t> hashes_;  // by number: its hash_text
};

// A term's count in the passage being read; the passage is known from
// where the passage's postings end.
struct RawPosting {
  std::uint32_t term;
  std::uint32_t count;
};

}  // namespace

std::uint64_t hash_text(std::string_view text) {
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = text.size() * kMultiplier;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, text.data() + i, 8);
    h = (h ^ chunk) * kMultiplier;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  if (i < text.size()) std::memcpy(&tail, text.data() + i, text.size() - i);
  h = (h ^ tail) * kMultiplier;
  return h ^ (h >> 32);
}

std::vector<PassageSpan> passage_spans(const Meeting& meeting) {
  std::vector<PassageSpan> spans;
  std::uint32_t first = 0;
  std::uint32_t first_place = 0;
  std::uint32_t b = 0;
  std::size_t bytes = 0;
  for (auto it = meeting.bubbles.begin(); it != meeting.bubbles.end(); ++it, ++b) {
    const std::size_t length = (*it).text.size();
    if (b - first == kPassageMaxBubbles || bytes + length > kPassageMaxBytes) {
      if (b > first) spans.push_back({static_cast<std::int32_t>(first), b, 0, first_place});
      first = b;
      first_place = it.place();
      bytes = 0;
    }
    bytes += length;
  }
  if (first < b) spans.push_back({static_cast<std::int32_t>(first), b, 0, first_place});
  if (!meeting.summary.empty()) spans.push_back({-1, 0, 0, 0});
  spans.shrink_to_fit();
  return spans;
}

std::string passage_text(const Meeting& meeting, const PassageSpan& span) {
  if (span.first < 0) return "[Summary] " + meeting.summary;
  std::string text;
  auto it = meeting.bubbles.at(span.place);
  for (std::uint32_t i = static_cast<std::uint32_t>(span.first); i < span.end; ++i, ++it) {
    const BubbleView bubble = *it;
    if (i != static_cast<std::uint32_t>(span.first)) text += '\n';
    text += '[';
    text += bubble.name;
    text += "] ";
    text += bubble.text;
  }
  return text;
}

MeetingIndex::MeetingIndex(const Meeting& meeting) : passages_(passage_spans(meeting)) {
  TermNumbers terms;
  TokenScanner scanner;
  const auto tokens_of = [&](std::string_view text, std::vector<std::uint32_t>& out) {
    std::string_view token;
    scanner.start(text);
    while (scanner.next(token)) out.push_back(terms.number(token));
  };
  std::vector<std::uint32_t> title;
  tokens_of(meeting.title, title);
  // A meeting's few speakers name bubble after bubble: each name is
  // tokenised once. A bubble's line is "[" name "] " words, and no word
  // spans those marks, so name and words are tokenised apart.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> names;

  // Each term's posting in the passage being read, found through the
  // passage it was last seen in: counting needs no sort.
  std::vector<RawPosting> raw;
  std::vector<std::uint32_t> passage_ends;  // by passage: where its raw postings end
  passage_ends.reserve(passages_.size());
  std::vector<std::uint32_t> seen_in;  // by term: 1 + the passage it was last seen in
  std::vector<std::uint32_t> raw_at;   // by term: its posting in that passage
  std::uint32_t p = 0;
  std::uint32_t length = 0;
  const auto count = [&](std::uint32_t term) {
    ++length;
    if (term >= seen_in.size()) {  // every term numbered so far, at once
      seen_in.resize(terms.size(), 0);
      raw_at.resize(terms.size(), 0);
    }
    if (seen_in[term] == p + 1) {
      ++raw[raw_at[term]].count;
      return;
    }
    seen_in[term] = p + 1;
    raw_at[term] = static_cast<std::uint32_t>(raw.size());
    raw.push_back({term, 1});
  };
  std::vector<std::uint32_t> text;
  for (; p < passages_.size(); ++p) {
    PassageSpan& span = passages_[p];
    length = 0;
    for (std::uint32_t term : title) count(term);
    text.clear();
    if (span.first < 0) {
      tokens_of(meeting.summary, text);
    } else {
      auto bubble_it = meeting.bubbles.at(span.place);
      for (std::uint32_t b = static_cast<std::uint32_t>(span.first); b < span.end;
           ++b, ++bubble_it) {
        const BubbleView bubble = *bubble_it;
        auto [name_it, is_new] = names.try_emplace(bubble.name);
        if (is_new) tokens_of(bubble.name, name_it->second);
        text.insert(text.end(), name_it->second.begin(), name_it->second.end());
        tokens_of(bubble.text, text);
      }
    }
    for (std::uint32_t term : text) count(term);
    span.length = length;
    token_count_ += length;
    passage_ends.push_back(static_cast<std::uint32_t>(raw.size()));
  }

  // Terms in the order met, each with its postings in passage order (the
  // raw postings are already in passage order, and the counting sort keeps
  // it).
  terms_ = std::make_unique<Terms>();
  Terms& t = *terms_;
  t.term_text = std::move(terms.texts());
  t.term_ends = std::move(terms.ends());
  t.term_hashes = std::move(terms.hashes());
  t.posting_ends.assign(t.term_ends.size(), 0);
  for (const RawPosting& r : raw) ++t.posting_ends[r.term];
  std::uint32_t sum = 0;
  for (std::uint32_t& end : t.posting_ends) {
    sum += end;
    end = sum;
  }
  std::vector<std::uint32_t> next(t.term_ends.size());
  for (std::size_t i = 0; i < next.size(); ++i) next[i] = i == 0 ? 0 : t.posting_ends[i - 1];
  t.postings.resize(raw.size());
  std::uint32_t passage_begin = 0;
  for (std::uint32_t passage = 0; passage < passage_ends.size(); ++passage) {
    for (std::uint32_t i = passage_begin; i < passage_ends[passage]; ++i) {
      t.postings[next[raw[i].term]++] = {passage, raw[i].count};
    }
    passage_begin = passage_ends[passage];
  }
}

std::uint32_t PostingRun::size() const {
  // Eight bytes at a time: a search counts every posting of its terms.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::uint32_t numbers = 0;
  const std::uint8_t* p = at_;
  for (; end_ - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    numbers += 8 - static_cast<std::uint32_t>(std::popcount(word & kHighBits));
  }
  for (; p != end_; ++p) numbers += (*p & 0x80) == 0;
  return numbers / 2;
}

namespace {

std::size_t number_length(std::uint32_t value) {
  std::size_t length = 1;
  for (; value >= 0x80; value >>= 7) ++length;
  return length;
}

std::uint8_t* write_number(std::uint8_t* out, std::uint32_t value) {
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<std::uint8_t>(value | 0x80);
  *out++ = static_cast<std::uint8_t>(value);
  return out;
}

// One meeting's run: its slot, the postings' length in bytes, the postings.
// Sized first and written through a pointer: every posting of every file
// read passes here.
void append_run(std::vector<std::uint8_t>& out, std::uint32_t slot, const Posting* first,
                const Posting* last, bool grow_tightly) {
  std::size_t length = 0;
  std::uint32_t passage = 0;
  for (const Posting* p = first; p != last; ++p) {
    length += number_length(p->passage - passage) + number_length(p->count);
    passage = p->passage;
  }
  const std::size_t before = out.size();
  const std::size_t needed = before + number_length(slot) + number_length(length) + length;
  if (needed > out.capacity()) {
    out.reserve(grow_tightly ? needed + before / 8 : std::max(needed, 2 * out.capacity()));
  }
  out.resize(needed);
  std::uint8_t* at = write_number(out.data() + before, slot);
  at = write_number(at, static_cast<std::uint32_t>(length));
  passage = 0;
  for (const Posting* p = first; p != last; ++p) {
    at = write_number(at, p->passage - passage);
    at = write_number(at, p->count);
    passage = p->passage;
  }
}

// One term of the meeting being added.
struct TermPart {
  std::string_view text;
  std::uint64_t hash;
  const Posting* first;
  const Posting* last;
};

}  // namespace

std::uint32_t TermIndex::add(MeetingIndex& index) {
  std::uint32_t slot = 0;
  {
    const std::lock_guard lock(slots_lock_);
    slot = static_cast<std::uint32_t>(removed_.size());
    removed_.push_back(false);
    bytes_of_.push_back(0);
  }
  std::uint64_t bytes = 0;
  // The meeting's terms sorted by shard, so that each shard is locked once:
  // readers on other threads add their meetings to the other shards.
  thread_local std::vector<TermPart> parts;
  thread_local std::vector<TermPart> by_shard;
  parts.clear();
  std::array<std::uint32_t, kShards + 1> shard_begin{};
  index.for_each_hashed_term(
      [&](std::string_view text, std::uint64_t hash, const Posting* first, const Posting* last) {
        parts.push_back({text, hash, first, last});
        ++shard_begin[shard_of(hash) + 1];
      });
  for (std::size_t s = 1; s <= kShards; ++s) shard_begin[s] += shard_begin[s - 1];
  by_shard.resize(parts.size());
  std::array<std::uint32_t, kShards> next{};
  std::copy_n(shard_begin.begin(), kShards, next.begin());
  for (const TermPart& part : parts) by_shard[next[shard_of(part.hash)]++] = part;

  const auto add_to = [&](std::size_t s) {
    Shard& shard = shards_[s];
    for (std::uint32_t i = shard_begin[s]; i < shard_begin[s + 1]; ++i) {
      const TermPart& part = by_shard[i];
      auto found = shard.numbers.find(HashedText{part.text, part.hash});
      if (found == shard.numbers.end()) {
        found = shard.numbers
                    .emplace(std::string(part.text), static_cast<std::uint32_t>(shard.terms.size()))
                    .first;
        shard.terms.emplace_back();
      }
      std::vector<std::uint8_t>& runs = shard.terms[found->second].runs;
      const std::size_t before = runs.size();
      append_run(runs, slot, part.first, part.last, grow_tightly_);
      bytes += runs.size() - before;
    }
  };
  // A shard another reader holds is left for later rather than waited on:
  // on a busy machine that reader may have lost its processor, and every
  // reader that slept on its lock would wait for it to get one back. Each
  // meeting starts at its own shard, so that readers do not walk the shards
  // in step, each behind the other.
  std::array<std::uint8_t, kShards> busy;
  std::size_t busy_count = 0;
  for (std::size_t k = 0; k < kShards; ++k) {
    const std::size_t s = (slot + k) % kShards;
    if (shard_begin[s] == shard_begin[s + 1]) continue;
    if (!shards_[s].lock.try_lock()) {
      busy[busy_count++] = static_cast<std::uint8_t>(s);
      continue;
    }
    const std::lock_guard lock(shards_[s].lock, std::adopt_lock);
    add_to(s);
  }
  // Then the busy ones, once more without waiting, and at last waiting.
  std::size_t still_busy = 0;
  for (std::size_t k = 0; k < busy_count; ++k) {
    const std::size_t s = busy[k];
    if (!shards_[s].lock.try_lock()) {
      busy[still_busy++] = static_cast<std::uint8_t>(s);
      continue;
    }
    const std::lock_guard lock(shards_[s].lock, std::adopt_lock);
    add_to(s);
  }
  for (std::size_t k = 0; k < still_busy; ++k) {
    const std::lock_guard lock(shards_[busy[k]].lock);
    add_to(busy[k]);
  }
  index.drop_terms();
  {
    const std::lock_guard lock(slots_lock_);
    bytes_of_[slot] = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, UINT32_MAX));
    bytes_ += bytes;
  }
  return slot;
}

void TermIndex::remove(std::uint32_t slot) {
  if (slot < removed_.size() && !removed_[slot]) {
    removed_[slot] = true;
    removed_bytes_ += bytes_of_[slot];
  }
}

const TermIndex::Term* TermIndex::find(std::string_view term) const {
  const HashedText key{term, hash_text(term)};
  const Shard& shard = shards_[shard_of(key.hash)];
  const auto found = shard.numbers.find(key);
  return found == shard.numbers.end() ? nullptr : &shard.terms[found->second];
}

bool TermIndex::worth_compacting() const {
  // Below this the copy would cost more calls than the bytes are worth.
  constexpr std::uint64_t kLeastBytes = 64 * 1024;
  return removed_bytes_ >= kLeastBytes && removed_bytes_ * 8 > bytes_ - removed_bytes_;
}

void TermIndex::compact(std::vector<std::uint32_t>& renumbered) {
  renumbered.assign(removed_.size(), UINT32_MAX);
  std::vector<std::uint32_t> kept_bytes;
  for (std::uint32_t slot = 0; slot < removed_.size(); ++slot) {
    if (removed_[slot]) continue;
    renumbered[slot] = static_cast<std::uint32_t>(kept_bytes.size());
    kept_bytes.push_back(bytes_of_[slot]);
  }
  removed_.assign(kept_bytes.size(), false);
  bytes_of_ = std::move(kept_bytes);
  bytes_ -= removed_bytes_;
  removed_bytes_ = 0;
  // Each term's runs are moved down within their own room: a new slot's
  // number is never longer than the old one's, so what is written never
  // passes what is still to be read. The memory stays where it was, with
  // room for the changes to come; a copy would move the whole index into
  // the calling thread's arena and leave the readers' arenas in holes that
  // the allocator cannot hand back.
  for (Shard& shard : shards_) {
    std::vector<Term> kept_terms;
    kept_terms.reserve(shard.terms.size());
    for (auto it = shard.numbers.begin(); it != shard.numbers.end();) {
      std::vector<std::uint8_t>& runs = shard.terms[it->second].runs;
      const std::uint8_t* at = runs.data();
      const std::uint8_t* const end = runs.data() + runs.size();
      std::uint8_t* out = runs.data();
      while (at != end) {
        const std::uint32_t slot = read_number(at);
        const std::uint32_t length = read_number(at);
        if (renumbered[slot] != UINT32_MAX) {
          for (std::uint32_t value : {renumbered[slot], length}) {
            for (; value >= 0x80; value >>= 7) *out++ = static_cast<std::uint8_t>(value | 0x80);
            *out++ = static_cast<std::uint8_t>(value);
          }
          std::memmove(out, at, length);
          out += length;
        }
        at += length;
      }
      runs.resize(static_cast<std::size_t>(out - runs.data()));
      if (runs.empty()) {
        it = shard.numbers.erase(it);
        continue;
      }
      kept_terms.push_back(std::move(shard.terms[it->second]));
      it->second = static_cast<std::uint32_t>(kept_terms.size() - 1);
      ++it;
    }
    shard.terms = std::move(kept_terms);
  }
}

}  // namespace harlowmere::library
