// Test tool: prints the ranked hits of queries over a library folder with
// full-precision scores, so another implementation can be compared with it.
// Reads "LIMIT<TAB>QUERY" lines on standard input and writes one JSON array
// of [id, first_bubble, score] per line.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "library/library.h"
#include "library/search.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Give the library folder: library_search_probe FOLDER\n", stderr);
    return 2;
  }
  // Through the cache, as the server reads the folder.
  harlowmere::library::LibraryCache cache(argv[1]);
  const harlowmere::library::Library& library = cache.refresh();
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::size_t limit = std::stoul(line.substr(0, tab));
    nlohmann::json hits = nlohmann::json::array();
    for (const auto& hit :
         harlowmere::library::search_library(library, line.substr(tab + 1), limit)) {
      char score[64];
      std::snprintf(score, sizeof score, "%.17g", hit.score);
      hits.push_back({library[hit.meeting].id, hit.first_bubble, score});
    }
    std::cout << hits.dump() << '\n';
  }
  return 0;
}
