#include "library/search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "library/tokenize.h"

namespace harlowmere::library {
namespace {

// One term's BM25 contribution, evaluated strictly in this order so that
// scores are the same on every build.
double bm25_term(double idf, double tf, double dl, double avgdl) {
  return idf * tf * (kBm25K1 + 1.0) / (tf + kBm25K1 * (1.0 - kBm25B + kBm25B * dl / avgdl));
}

struct Scored {
  double score;
  std::size_t order;  // the passage's place in the library's passage order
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
  std::vector<const TermIndex::Term*> found(term_count);
  std::vector<std::uint64_t> df(term_count, 0);
  for (std::size_t t = 0; t < term_count; ++t) {
    found[t] = library.terms()->find(terms[t]);
    if (found[t] == nullptr) continue;
    TermIndex::Runs runs(*found[t]);
    std::uint32_t slot = 0;
    PostingRun postings;
    while (runs.next(slot, postings)) {
      if (library.place_of_slot(slot) != SIZE_MAX) df[t] += postings.size();
    }
  }
  const double n = static_cast<double>(library.passage_count());
  const double avgdl = static_cast<double>(library.token_count()) / n;
  std::vector<double> idf(term_count);
  for (std::size_t t = 0; t < term_count; ++t) {
    const double d = static_cast<double>(df[t]);
    idf[t] = std::log((n - d + 0.5) / (d + 0.5) + 1.0);
  }

  // Then each term's postings, term after term, added into one sum per
  // passage of the library: a passage's sum gets its terms' parts in term
  // order, the same additions in the same order as passage by passage.
  // The room is kept for the next call: it spans every passage.
  thread_local std::vector<double> sums;
  thread_local std::vector<std::uint32_t> matched;
  const std::size_t passage_count = library.passage_count();
  sums.assign(passage_count, 0.0);
  matched.assign(passage_count, 0);
  const std::uint32_t* lengths = library.passage_lengths();
  for (std::size_t t = 0; t < term_count; ++t) {
    if (found[t] == nullptr) continue;
    TermIndex::Runs runs(*found[t]);
    std::uint32_t slot = 0;
    PostingRun postings;
    while (runs.next(slot, postings)) {
      const std::size_t m = library.place_of_slot(slot);
      if (m == SIZE_MAX) continue;  // a meeting not in this library
      const std::uint64_t before = library.passages_before(m);
      for (Posting p{}; postings.next(p);) {
        const std::uint64_t order = before + p.passage;
        sums[order] += bm25_term(idf[t], p.count, lengths[order], avgdl);
        ++matched[order];
      }
    }
  }

  // The best `limit`; equal scores keep passage order, as a stable sort
  // would. The heap's top is the worst kept.
  const auto better = [](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : a.order < b.order;
  };
  std::vector<Scored> best;
  best.reserve(limit + 1);
  for (std::size_t order = 0; order < passage_count; ++order) {
    if (matched[order] == 0 || !(sums[order] > 0.0)) continue;
    const double coverage =
        0.5 * static_cast<double>(matched[order]) / static_cast<double>(term_count) + 0.5;
    const Scored candidate{sums[order] * coverage, order};
    if (best.size() == limit) {
      if (!better(candidate, best.front())) continue;
      std::pop_heap(best.begin(), best.end(), better);
      best.back() = candidate;
    } else {
      best.push_back(candidate);
    }
    std::push_heap(best.begin(), best.end(), better);
  }
  std::sort_heap(best.begin(), best.end(), better);

  std::vector<SearchHit> hits;
  hits.reserve(best.size());
  for (const Scored& s : best) {
    const std::size_t m = library.meeting_of_passage(s.order);
    const Meeting& meeting = library[m];
    const PassageSpan& span = library.index(m).passages()[s.order - library.passages_before(m)];
    hits.push_back({passage_text(meeting, span), m, span.first, s.score});
  }
  return hits;
}

}  // namespace harlowmere::library
