#include "glossary/glossary_routes.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include "base/text.h"

namespace harlowmere::core {

namespace {

HttpResponse lookup_response(int status, const nlohmann::json& body) {
  HttpResponse res = json_response(status, body);
  res.headers.set("content-type", "application/json; charset=utf-8");
  return res;
}

}  // namespace

HttpResponse abbr_index(Glossary& glossary) {
  std::vector<std::string> terms = glossary.terms();
  std::optional<std::string> error = glossary.error();
  return json_response(200, nlohmann::json{
                                {"terms", terms},
                                {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)},
                            });
}

HttpResponse abbr_lookup(Glossary& glossary, std::string_view raw_term) {
  std::string once = base::utf8_lossy(base::percent_decode_bytes(raw_term));
  std::string twice = base::utf8_lossy(base::percent_decode_bytes(once));
  std::string_view term = base::trim_white_space(twice);
  if (term.empty()) return abbr_index(glossary);

  Glossary::Found found = glossary.find(term);
  if (found.value) return lookup_response(200, glossary_answer(term, *found.value));
  if (found.error) {
    return lookup_response(500, nlohmann::json{{"title", "The glossary file has a problem"},
                                               {"message", *found.error}});
  }
  return lookup_response(
      404, nlohmann::json{{"title", "No Definitions Found"},
                          {"message", fmt::format("The glossary has nothing for {}", term)}});
}

}  // namespace harlowmere::core
