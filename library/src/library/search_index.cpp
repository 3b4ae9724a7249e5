#include "library/search_index.h"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "library/search.h"
#include "library/tokenize.h"

namespace harlowmere::library {
namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The distinct tokens of one meeting, numbered in the order they are met.
class TermNumbers {
 public:
  std::uint32_t number(std::string_view token) {
    const auto it = numbers_.find(token);
    if (it != numbers_.end()) return it->second;
    const auto number = static_cast<std::uint32_t>(texts_.size());
    const auto inserted = numbers_.emplace(std::string(token), number).first;
    texts_.push_back(&inserted->first);
    return number;
  }
  std::size_t size() const { return texts_.size(); }
  const std::string& text(std::uint32_t number) const { return *texts_[number]; }

 private:
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> numbers_;
  std::vector<const std::string*> texts_;  // by number; the map's nodes never move
};

struct RawPosting {
  std::uint32_t term;
  Posting posting;
};

}  // namespace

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
  const auto add_tokens = [&](std::string_view text, std::vector<std::uint32_t>& out) {
    std::string_view token;
    scanner.start(text);
    while (scanner.next(token)) out.push_back(terms.number(token));
  };
  std::vector<std::uint32_t> title;
  add_tokens(meeting.title, title);
  // A meeting's few speakers name bubble after bubble: each name is
  // tokenised once. A bubble's line is "[" name "] " words, and no word
  // spans those marks, so name and words are tokenised apart.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> names;

  std::vector<RawPosting> raw;
  std::vector<std::uint32_t> tokens;
  for (std::uint32_t p = 0; p < passages_.size(); ++p) {
    PassageSpan& span = passages_[p];
    tokens = title;
    if (span.first < 0) {
      add_tokens(meeting.summary, tokens);
    } else {
      auto bubble_it = meeting.bubbles.at(span.place);
      for (std::uint32_t b = static_cast<std::uint32_t>(span.first); b < span.end;
           ++b, ++bubble_it) {
        const BubbleView bubble = *bubble_it;
        auto [name_it, is_new] = names.try_emplace(bubble.name);
        if (is_new) add_tokens(bubble.name, name_it->second);
        tokens.insert(tokens.end(), name_it->second.begin(), name_it->second.end());
        add_tokens(bubble.text, tokens);
      }
    }
    span.length = static_cast<std::uint32_t>(tokens.size());
    token_count_ += tokens.size();
    std::sort(tokens.begin(), tokens.end());
    for (std::size_t i = 0; i < tokens.size();) {
      std::size_t j = i + 1;
      while (j < tokens.size() && tokens[j] == tokens[i]) ++j;
      raw.push_back({tokens[i], {p, static_cast<std::uint32_t>(j - i)}});
      i = j;
    }
  }

  // Terms in byte order, each with its postings in passage order (the raw
  // postings are already in passage order, and the counting sort keeps it).
  std::vector<std::uint32_t> by_text(terms.size());
  for (std::uint32_t t = 0; t < by_text.size(); ++t) by_text[t] = t;
  std::sort(by_text.begin(), by_text.end(),
            [&](std::uint32_t a, std::uint32_t b) { return terms.text(a) < terms.text(b); });
  std::vector<std::uint32_t> rank(terms.size());
  for (std::uint32_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = r;

  std::size_t text_bytes = 0;
  for (std::uint32_t t : by_text) text_bytes += terms.text(t).size();
  term_text_.reserve(text_bytes);
  term_ends_.reserve(by_text.size());
  for (std::uint32_t t : by_text) {
    term_text_ += terms.text(t);
    term_ends_.push_back(static_cast<std::uint32_t>(term_text_.size()));
  }
  posting_ends_.assign(by_text.size(), 0);
  for (const RawPosting& r : raw) ++posting_ends_[rank[r.term]];
  std::uint32_t sum = 0;
  for (std::uint32_t& end : posting_ends_) {
    sum += end;
    end = sum;
  }
  std::vector<std::uint32_t> next(by_text.size());
  for (std::size_t r = 0; r < next.size(); ++r) next[r] = r == 0 ? 0 : posting_ends_[r - 1];
  postings_.resize(raw.size());
  for (const RawPosting& r : raw) postings_[next[rank[r.term]]++] = r.posting;
}

void MeetingIndex::drop_terms() {
  std::string().swap(term_text_);
  std::vector<std::uint32_t>().swap(term_ends_);
  std::vector<std::uint32_t>().swap(posting_ends_);
}

std::uint32_t TermIndex::add(MeetingIndex& index) {
  const auto slot = static_cast<std::uint32_t>(removed_.size());
  removed_.push_back(false);
  index.for_each_term([&](std::string_view term, std::uint32_t begin, std::uint32_t end) {
    auto found = terms_.find(term);
    if (found == terms_.end()) {
      found =
          terms_.emplace(std::string(term), static_cast<std::uint32_t>(occurrences_.size())).first;
      occurrences_.emplace_back();
    }
    occurrences_[found->second].push_back({slot, begin, end});
  });
  index.drop_terms();
  return slot;
}

void TermIndex::remove(std::uint32_t slot) {
  if (slot < removed_.size() && !removed_[slot]) {
    removed_[slot] = true;
    ++removed_count_;
  }
}

std::pair<const TermIndex::Occurrence*, const TermIndex::Occurrence*> TermIndex::find(
    std::string_view term) const {
  const auto found = terms_.find(term);
  if (found == terms_.end()) return {nullptr, nullptr};
  const std::vector<Occurrence>& list = occurrences_[found->second];
  return {list.data(), list.data() + list.size()};
}

void TermIndex::shrink_to_fit() {
  for (auto& list : occurrences_) list.shrink_to_fit();
}

bool TermIndex::worth_compacting() const {
  return removed_count_ > 64 && removed_count_ > removed_.size() - removed_count_;
}

std::shared_ptr<TermIndex> TermIndex::compacted(std::vector<std::uint32_t>& renumbered) const {
  renumbered.assign(removed_.size(), UINT32_MAX);
  auto copy = std::make_shared<TermIndex>();
  for (std::uint32_t slot = 0; slot < removed_.size(); ++slot) {
    if (removed_[slot]) continue;
    renumbered[slot] = static_cast<std::uint32_t>(copy->removed_.size());
    copy->removed_.push_back(false);
  }
  for (const auto& [term, number] : terms_) {
    std::vector<Occurrence> kept;
    for (const Occurrence& o : occurrences_[number]) {
      if (!removed_[o.slot]) kept.push_back({renumbered[o.slot], o.begin, o.end});
    }
    if (kept.empty()) continue;
    copy->terms_.emplace(term, static_cast<std::uint32_t>(copy->occurrences_.size()));
    copy->occurrences_.push_back(std::move(kept));
  }
  return copy;
}

}  // namespace harlowmere::library
