/*
 * Serves the glossary routes: the index lists terms with the current error, and a lookup decodes
 * the raw term twice, trims it, and answers with the prebuilt entry text, a 500 sentence or a 404.
 * Freed heap is handed back after oversized or large answers.
 */
#include "glossary/glossary_routes.h"

#include <malloc.h>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace harlowmere::core {

namespace {

// Ties the "1 MiB" in the oversize sentence to the limit, so changing one without the other fails
// the build.
static_assert(kMaxGlossaryAnswerBytes == std::size_t{1} << 20, "the sentence below says 1 MiB");

// Answers at least this long give their memory back.
constexpr std::size_t kReturnMemoryAfterBytes = std::size_t{256} << 10;

// Only glibc builds give memory back; elsewhere this does nothing.
void return_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

HttpResponse lookup_response(int status, const nlohmann::json& body) {
  HttpResponse res = json_response(status, body);
  // Every lookup answer, the prebuilt 200 included, carries the UTF-8 charset.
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
  // A raw "%2525" becomes "%25" here and "%" on the second pass.
  std::string once = base::utf8_lossy(base::percent_decode_bytes(raw_term));
  std::string twice = base::utf8_lossy(base::percent_decode_bytes(once));
  std::string_view term = base::trim_white_space(twice);
  // A term of only white space is answered like /abbr.
  if (term.empty()) return abbr_index(glossary);

  Glossary::Found found = glossary.find(term);
  if (found.value) {
    std::optional<std::string> answer = glossary_answer_text(term, *found.value);
    // Each blocking-pool thread's allocator keeps the most it ever held: what
    // building a large answer left free goes back to the system.
    if (!answer) {
      return_free_memory();
      return lookup_response(
          500, nlohmann::json{
                   {"title", "The glossary file has a problem"},
                   {"message", fmt::format("The glossary's entry for {} is larger than 1 MiB, too "
                                           "large to show; shorten it in {}.",
                                           term, glossary.file().string())}});
    }
    if (answer->size() >= kReturnMemoryAfterBytes) return_free_memory();
    // Status and headers come from lookup_response; the entry text, already JSON, replaces the
    // null body without being parsed again.
    HttpResponse res = lookup_response(200, nlohmann::json());
    res.body = std::move(*answer);
    return res;
  }
  // An unknown term while the file has an error answers with that error and 500, not a 404.
  if (found.error) {
    return lookup_response(500, nlohmann::json{{"title", "The glossary file has a problem"},
                                               {"message", *found.error}});
  }
  return lookup_response(
      404, nlohmann::json{{"title", "No Definitions Found"},
                          {"message", fmt::format("The glossary has nothing for {}", term)}});
}

}  // namespace harlowmere::core
