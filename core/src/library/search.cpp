#include "library/search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "library/tokenize.h"

namespace harlowmere::core {
namespace {

// Bubbles [first, end) of a meeting form a passage; first == -1 marks the
// summary passage.
struct Span {
  std::size_t meeting;
  long first;
  std::size_t end;
};

std::vector<Span> passage_spans(const std::vector<Meeting>& meetings) {
  std::vector<Span> spans;
  for (std::size_t m = 0; m < meetings.size(); ++m) {
    const Meeting& meeting = meetings[m];
    std::size_t first = 0;
    std::size_t bytes = 0;
    for (std::size_t b = 0; b < meeting.bubbles.size(); ++b) {
      const std::size_t length = meeting.bubbles[b].text.size();
      if (b - first == kPassageMaxBubbles || bytes + length > kPassageMaxBytes) {
        if (b > first) spans.push_back({m, static_cast<long>(first), b});
        first = b;
        bytes = 0;
      }
      bytes += length;
    }
    if (first < meeting.bubbles.size()) {
      spans.push_back({m, static_cast<long>(first), meeting.bubbles.size()});
    }
    if (!meeting.summary.empty()) spans.push_back({m, -1, 0});
  }
  return spans;
}

std::string span_text(const Meeting& meeting, const Span& span) {
  if (span.first < 0) return "[Summary] " + meeting.summary;
  std::string text;
  for (std::size_t i = static_cast<std::size_t>(span.first); i < span.end; ++i) {
    const Bubble& bubble = meeting.bubbles[i];
    if (i != static_cast<std::size_t>(span.first)) text += '\n';
    text += '[';
    text += bubble.name;
    text += "] ";
    text += bubble.text;
  }
  return text;
}

// The text whose tokens follow the title's: the passage text, or for the
// summary passage the summary alone. The title joined to it by a space can
// form no word across the join, so the title's tokens are simply put first.
std::string_view token_source(const Meeting& meeting, const Span& span, const std::string& text) {
  return span.first < 0 ? std::string_view(meeting.summary) : std::string_view(text);
}

// The query's terms by token; a mask of their lengths turns most tokens
// away before any hashing.
class QueryTerms {
 public:
  explicit QueryTerms(const std::vector<std::string>& terms) {
    for (std::size_t t = 0; t < terms.size(); ++t) {
      index_.emplace(terms[t], t);
      lengths_ |= length_bit(terms[t].size());
    }
  }
  // The index of `token` among the terms, or the number of terms.
  std::size_t find(std::string_view token) const {
    if ((lengths_ & length_bit(token.size())) == 0) return index_.size();
    const auto it = index_.find(token);
    return it == index_.end() ? index_.size() : it->second;
  }

 private:
  static std::uint64_t length_bit(std::size_t length) {
    return std::uint64_t{1} << std::min<std::size_t>(length, 63);
  }
  std::unordered_map<std::string_view, std::size_t> index_;
  std::uint64_t lengths_ = 0;
};

// One term's BM25 contribution, evaluated strictly in this order so that
// scores are the same on every build.
double bm25_term(double idf, double tf, double dl, double avgdl) {
  return idf * tf * (kBm25K1 + 1.0) / (tf + kBm25K1 * (1.0 - kBm25B + kBm25B * dl / avgdl));
}

}  // namespace

std::vector<Passage> build_passages(const std::vector<Meeting>& meetings) {
  std::vector<Passage> passages;
  std::vector<std::string> title_tokens;
  std::size_t title_meeting = static_cast<std::size_t>(-1);
  for (const Span& span : passage_spans(meetings)) {
    const Meeting& meeting = meetings[span.meeting];
    if (span.meeting != title_meeting) {
      title_tokens = tokenize(meeting.title);
      title_meeting = span.meeting;
    }
    Passage passage;
    passage.text = span_text(meeting, span);
    passage.tokens = title_tokens;
    append_tokens(token_source(meeting, span, passage.text), passage.tokens);
    passage.meeting = span.meeting;
    passage.first_bubble = span.first;
    passages.push_back(std::move(passage));
  }
  return passages;
}

std::vector<SearchHit> search_library(const std::vector<Meeting>& meetings, std::string_view query,
                                      std::size_t limit) {
  std::vector<std::string> terms = tokenize(query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.empty()) return {};
  const std::vector<Span> spans = passage_spans(meetings);
  if (spans.empty()) return {};

  const QueryTerms query_terms(terms);
  const std::size_t term_count = terms.size();

  // Only the length of each passage and the counts of the query's terms
  // matter, so tokens are counted, never stored. A bubble's line is "[" name
  // "] " words, and no word or change of case spans those marks, so the
  // name and the words are scanned apart without building the line.
  TokenScanner scanner;
  const auto count_tokens = [&](std::string_view text, unsigned* counts) {
    std::size_t length = 0;
    std::string_view token;
    scanner.start(text);
    while (scanner.next(token)) {
      ++length;
      if (const std::size_t t = query_terms.find(token); t < term_count) ++counts[t];
    }
    return length;
  };
  // A meeting's few speakers name bubble after bubble, so the first names
  // of each meeting are counted once and their counts reused.
  constexpr std::size_t kKnownNames = 16;
  std::vector<std::pair<std::string_view, std::size_t>> known_names;  // name, its length
  std::vector<unsigned> known_tf;  // term counts of each known name, one after another
  const auto count_name = [&](std::string_view name, unsigned* counts) {
    for (std::size_t k = 0; k < known_names.size(); ++k) {
      if (known_names[k].first != name) continue;
      for (std::size_t t = 0; t < term_count; ++t) counts[t] += known_tf[k * term_count + t];
      return known_names[k].second;
    }
    if (known_names.size() == kKnownNames) return count_tokens(name, counts);
    known_tf.resize(known_tf.size() + term_count, 0);
    unsigned* name_tf = known_tf.data() + known_names.size() * term_count;
    const std::size_t length = count_tokens(name, name_tf);
    known_names.emplace_back(name, length);
    for (std::size_t t = 0; t < term_count; ++t) counts[t] += name_tf[t];
    return length;
  };
  std::vector<unsigned> tf(spans.size() * term_count, 0);
  std::vector<std::size_t> dl(spans.size(), 0);
  std::vector<unsigned> df(term_count, 0);
  std::vector<unsigned> title_tf(term_count, 0);
  std::size_t title_dl = 0;
  std::size_t title_meeting = static_cast<std::size_t>(-1);
  std::size_t total_tokens = 0;
  for (std::size_t p = 0; p < spans.size(); ++p) {
    const Span& span = spans[p];
    const Meeting& meeting = meetings[span.meeting];
    if (span.meeting != title_meeting) {
      std::fill(title_tf.begin(), title_tf.end(), 0);
      title_dl = count_tokens(meeting.title, title_tf.data());
      title_meeting = span.meeting;
      known_names.clear();
      known_tf.clear();
    }
    unsigned* counts = &tf[p * term_count];
    std::copy(title_tf.begin(), title_tf.end(), counts);
    std::size_t length = title_dl;
    if (span.first < 0) {
      length += count_tokens(meeting.summary, counts);
    } else {
      for (std::size_t b = static_cast<std::size_t>(span.first); b < span.end; ++b) {
        length += count_name(meeting.bubbles[b].name, counts);
        length += count_tokens(meeting.bubbles[b].text, counts);
      }
    }
    dl[p] = length;
    total_tokens += length;
    for (std::size_t t = 0; t < term_count; ++t) df[t] += counts[t] > 0 ? 1 : 0;
  }

  const double n = static_cast<double>(spans.size());
  const double avgdl = static_cast<double>(total_tokens) / n;
  std::vector<double> idf(term_count);
  for (std::size_t t = 0; t < term_count; ++t) {
    const double d = df[t];
    idf[t] = std::log((n - d + 0.5) / (d + 0.5) + 1.0);
  }

  struct Scored {
    double score;
    std::size_t passage;
  };
  std::vector<Scored> scored;
  for (std::size_t p = 0; p < spans.size(); ++p) {
    const unsigned* counts = &tf[p * term_count];
    double sum = 0.0;
    std::size_t matched = 0;
    for (std::size_t t = 0; t < term_count; ++t) {
      if (counts[t] == 0) continue;
      sum += bm25_term(idf[t], counts[t], static_cast<double>(dl[p]), avgdl);
      ++matched;
    }
    if (!(sum > 0.0)) continue;
    const double coverage =
        0.5 * static_cast<double>(matched) / static_cast<double>(term_count) + 0.5;
    scored.push_back({sum * coverage, p});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (scored.size() > limit) scored.resize(limit);
  std::vector<SearchHit> hits;
  hits.reserve(scored.size());
  for (const Scored& s : scored) {
    const Span& span = spans[s.passage];
    hits.push_back({span_text(meetings[span.meeting], span), span.meeting, span.first, s.score});
  }
  return hits;
}

}  // namespace harlowmere::core
