#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.h"
#include "library/meeting.h"

namespace harlowmere::library {

// A passage closes before it would pass either bound; a single longer bubble
// still forms a passage of its own.
inline constexpr std::size_t kPassageMaxBubbles = 8;
inline constexpr std::size_t kPassageMaxBytes = 1'600;

inline constexpr double kBm25K1 = 1.5;
inline constexpr double kBm25B = 0.75;

// The unit of search: a run of bubbles, or a meeting's summary.
struct Passage {
  std::string text;                 // what a hit shows
  std::vector<std::string> tokens;  // the title's tokens, then the text's
  std::size_t meeting = 0;          // index into the library
  long first_bubble = 0;            // -1 for a summary passage
};

struct SearchHit {
  std::string text;
  std::size_t meeting = 0;
  long first_bubble = 0;
  double score = 0;
};

// The passages of the library, in library order; each meeting's summary
// passage (when it has a summary) after its bubble passages.
std::vector<Passage> build_passages(const std::vector<Meeting>& meetings);

// At most `limit` passages ranked by BM25 against the query's distinct
// tokens, scaled down by the share of terms a passage lacks; equal scores
// keep passage order. Expects a trimmed, non-empty query and limit >= 1.
// Reads only the indexes: the cost grows with the number of meetings and
// of passages holding a query term, not with the text of the library.
std::vector<SearchHit> search_library(const Library& library, std::string_view query,
                                      std::size_t limit);

}  // namespace harlowmere::library
