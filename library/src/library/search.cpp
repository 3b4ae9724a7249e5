#include "library/search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>

#include "library/tokenize.h"

namespace harlowmere::library {
namespace {

// One term's BM25 contribution, evaluated strictly in this order so that
// scores are the same on every build.
double bm25_term(double idf, double tf, double dl, double avgdl) {
  return idf * tf * (kBm25K1 + 1.0) / (tf + kBm25K1 * (1.0 - kBm25B + kBm25B * dl / avgdl));
}

struct Range {
  const Posting* begin;
  const Posting* end;
};

struct Scored {
  double score;
  std::size_t order;  // the passage's place in the library's passage order
  std::size_t meeting;
  std::uint32_t passage;
};

}  // namespace

std::vector<Passage> build_passages(const std::vector<Meeting>& meetings) {
  std::vector<Passage> passages;
  for (std::size_t m = 0; m < meetings.size(); ++m) {
    const Meeting& meeting = meetings[m];
    const std::vector<std::string> title_tokens = tokenize(meeting.title);
    for (const PassageSpan& span : passage_spans(meeting)) {
      Passage passage;
      passage.text = passage_text(meeting, span);
      passage.tokens = title_tokens;
      // The title joined to the text by a space can form no word across the
      // join, so the title's tokens are simply put first.
      append_tokens(
          span.first < 0 ? std::string_view(meeting.summary) : std::string_view(passage.text),
          passage.tokens);
      passage.meeting = m;
      passage.first_bubble = span.first;
      passages.push_back(std::move(passage));
    }
  }
  return passages;
}

std::vector<SearchHit> search_library(const Library& library, std::string_view query,
                                      std::size_t limit) {
  std::vector<std::string> terms = tokenize(query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.empty() || library.passage_count() == 0 || library.terms() == nullptr) return {};
  const std::size_t term_count = terms.size();

  // First the collection's statistics: the passages holding each term are
  // the lengths of its postings in the meetings of this library.
  using Occurrence = TermIndex::Occurrence;
  std::vector<const Occurrence*> next(term_count);
  std::vector<const Occurrence*> last(term_count);
  std::vector<std::uint64_t> df(term_count, 0);
  for (std::size_t t = 0; t < term_count; ++t) {
    std::tie(next[t], last[t]) = library.terms()->find(terms[t]);
    for (const Occurrence* o = next[t]; o != last[t]; ++o) {
      if (library.place_of_slot(o->slot) != SIZE_MAX) df[t] += o->end - o->begin;
    }
  }
  const double n = static_cast<double>(library.passage_count());
  const double avgdl = static_cast<double>(library.token_count()) / n;
  std::vector<double> idf(term_count);
  for (std::size_t t = 0; t < term_count; ++t) {
    const double d = static_cast<double>(df[t]);
    idf[t] = std::log((n - d + 0.5) / (d + 0.5) + 1.0);
  }

  // Then, meeting by meeting (in slot order, as the terms list them), the
  // postings of the terms merged in passage order: only passages holding a
  // term are visited.
  std::vector<Scored> scored;
  std::vector<Range> cursor(term_count);
  std::vector<unsigned> counts(term_count);
  while (true) {
    std::uint32_t slot = UINT32_MAX;
    for (std::size_t t = 0; t < term_count; ++t) {
      if (next[t] != last[t]) slot = std::min(slot, next[t]->slot);
    }
    if (slot == UINT32_MAX) break;
    const std::size_t m = library.place_of_slot(slot);
    const Posting* postings = m == SIZE_MAX ? nullptr : library.index(m).postings();
    for (std::size_t t = 0; t < term_count; ++t) {
      cursor[t] = {nullptr, nullptr};
      if (next[t] != last[t] && next[t]->slot == slot) {
        if (postings != nullptr) cursor[t] = {postings + next[t]->begin, postings + next[t]->end};
        ++next[t];
      }
    }
    if (m == SIZE_MAX) continue;  // a meeting not in this library
    const std::vector<PassageSpan>& spans = library.index(m).passages();
    while (true) {
      std::uint32_t passage = UINT32_MAX;
      for (std::size_t t = 0; t < term_count; ++t) {
        if (cursor[t].begin != cursor[t].end) passage = std::min(passage, cursor[t].begin->passage);
      }
      if (passage == UINT32_MAX) break;
      for (std::size_t t = 0; t < term_count; ++t) {
        counts[t] = 0;
        if (cursor[t].begin != cursor[t].end && cursor[t].begin->passage == passage) {
          counts[t] = cursor[t].begin->count;
          ++cursor[t].begin;
        }
      }
      const double dl = spans[passage].length;
      double sum = 0.0;
      std::size_t matched = 0;
      for (std::size_t t = 0; t < term_count; ++t) {
        if (counts[t] == 0) continue;
        sum += bm25_term(idf[t], counts[t], dl, avgdl);
        ++matched;
      }
      if (!(sum > 0.0)) continue;
      const double coverage =
          0.5 * static_cast<double>(matched) / static_cast<double>(term_count) + 0.5;
      scored.push_back({sum * coverage, library.passages_before(m) + passage, m, passage});
    }
  }

  // Equal scores keep passage order, as a stable sort would.
  const auto better = [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : a.order < b.order;
  };
  const std::size_t kept = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept),
                    scored.end(), better);
  std::vector<SearchHit> hits;
  hits.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const Scored& s = scored[i];
    const Meeting& meeting = library[s.meeting];
    const PassageSpan& span = library.index(s.meeting).passages()[s.passage];
    hits.push_back({passage_text(meeting, span), s.meeting, span.first, s.score});
  }
  return hits;
}

}  // namespace harlowmere::library
