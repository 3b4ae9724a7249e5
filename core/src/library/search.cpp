#include "library/search.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "library/tokenize.h"

namespace harlowmere::core {
namespace {

Passage close_passage(const Meeting& meeting, std::size_t meeting_index, std::size_t first,
                      std::size_t end, const std::vector<std::string>& title_tokens) {
  Passage passage;
  passage.meeting = meeting_index;
  passage.first_bubble = static_cast<long>(first);
  for (std::size_t i = first; i < end; ++i) {
    const Bubble& bubble = meeting.bubbles[i];
    if (i != first) passage.text += '\n';
    passage.text += '[';
    passage.text += bubble.name;
    passage.text += "] ";
    passage.text += bubble.text;
  }
  // The title joined to the text by a space can form no word across the
  // join, so its tokens are simply put in front.
  passage.tokens = title_tokens;
  append_tokens(passage.text, passage.tokens);
  return passage;
}

// One term's BM25 contribution, evaluated strictly in this order so that
// scores are the same on every build.
double bm25_term(double idf, double tf, double dl, double avgdl) {
  return idf * tf * (kBm25K1 + 1.0) / (tf + kBm25K1 * (1.0 - kBm25B + kBm25B * dl / avgdl));
}

}  // namespace

std::vector<Passage> build_passages(const std::vector<Meeting>& meetings) {
  std::vector<Passage> passages;
  for (std::size_t m = 0; m < meetings.size(); ++m) {
    const Meeting& meeting = meetings[m];
    const std::vector<std::string> title_tokens = tokenize(meeting.title);
    std::size_t first = 0;
    std::size_t bytes = 0;
    for (std::size_t b = 0; b < meeting.bubbles.size(); ++b) {
      const std::size_t length = meeting.bubbles[b].text.size();
      if (b - first == kPassageMaxBubbles || bytes + length > kPassageMaxBytes) {
        if (b > first) passages.push_back(close_passage(meeting, m, first, b, title_tokens));
        first = b;
        bytes = 0;
      }
      bytes += length;
    }
    passages.push_back(close_passage(meeting, m, first, meeting.bubbles.size(), title_tokens));
    if (!meeting.summary.empty()) {
      Passage summary;
      summary.text = "[Summary] " + meeting.summary;
      summary.tokens = title_tokens;
      append_tokens(meeting.summary, summary.tokens);
      summary.meeting = m;
      summary.first_bubble = -1;
      passages.push_back(std::move(summary));
    }
  }
  return passages;
}

std::vector<SearchHit> search_library(const std::vector<Meeting>& meetings,
                                      std::string_view query, std::size_t limit) {
  std::vector<std::string> terms = tokenize(query);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  if (terms.empty()) return {};
  std::vector<Passage> passages = build_passages(meetings);
  if (passages.empty()) return {};

  std::unordered_map<std::string_view, std::size_t> term_index;
  for (std::size_t t = 0; t < terms.size(); ++t) term_index.emplace(terms[t], t);

  const std::size_t term_count = terms.size();
  std::vector<unsigned> tf(passages.size() * term_count, 0);
  std::vector<unsigned> df(term_count, 0);
  std::size_t total_tokens = 0;
  for (std::size_t p = 0; p < passages.size(); ++p) {
    total_tokens += passages[p].tokens.size();
    unsigned* counts = &tf[p * term_count];
    for (const std::string& token : passages[p].tokens) {
      const auto it = term_index.find(token);
      if (it != term_index.end()) ++counts[it->second];
    }
    for (std::size_t t = 0; t < term_count; ++t) df[t] += counts[t] > 0 ? 1 : 0;
  }

  const double n = static_cast<double>(passages.size());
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
  for (std::size_t p = 0; p < passages.size(); ++p) {
    const double dl = static_cast<double>(passages[p].tokens.size());
    const unsigned* counts = &tf[p * term_count];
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
    scored.push_back({sum * coverage, p});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (scored.size() > limit) scored.resize(limit);
  std::vector<SearchHit> hits;
  hits.reserve(scored.size());
  for (const Scored& s : scored) {
    Passage& passage = passages[s.passage];
    hits.push_back({std::move(passage.text), passage.meeting, passage.first_bubble, s.score});
  }
  return hits;
}

}  // namespace harlowmere::core
