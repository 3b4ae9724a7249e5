/*
 * Describes and runs four read-only tools over the meeting library. tools_call_result pulls the
 * name and arguments out of the request, refreshes the cache, and run_tool dispatches by name to a
 * function that reads only the loaded Library and returns text plus an error flag. Argument
 * helpers turn missing or wrongly typed values into defaults instead of failures, so only a
 * missing meeting, an empty query or an unknown tool is reported as an error.
 */
#include "mcp/tools.h"

#include <fmt/format.h>
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "library/search.h"

namespace harlowmere::mcp {
namespace {

using nlohmann::json;

// Appended where get_transcript stops; the lines before it fit within max_chars.
constexpr std::string_view kCutNotice = "... (cut: ask for more with a larger max_chars)";

json property(const char* type, const char* description = nullptr) {
  json p = {{"type", type}};
  if (description != nullptr) p["description"] = description;
  return p;
}

json tool(const char* name, const char* description, json properties, const char* required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // Each tool has at most one required argument, given by name or left out with nullptr.
  if (required != nullptr) schema["required"] = json::array({required});
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

const json* argument(const json& arguments, const char* key) {
  // Arguments that are null, an array or a scalar behave like an empty object.
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// A count argument: only a plain non-negative JSON integer counts; anything
// else (a string, a fraction, a negative number) takes the default.
std::uint64_t count_argument(const json& arguments, const char* key, std::uint64_t fallback,
                             std::uint64_t low, std::uint64_t high) {
  const json* value = argument(arguments, key);
  std::uint64_t n = fallback;
  // Example with range 1..100 and default 20: 0 clamps to 1, 500 to 100, while -3, 2.5 and "5"
  // take 20.
  if (value != nullptr && value->is_number_unsigned()) n = value->get<std::uint64_t>();
  return std::clamp(n, low, high);
}

std::string text_argument(const json& arguments, const char* key) {
  const json* value = argument(arguments, key);
  // A missing or non-string value reads as an empty string.
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::string no_such_meeting(const std::string& id) {
  return fmt::format("No meeting has the id \"{}\". Use list_meetings.", id);
}

ToolOutcome list_meetings(const json& arguments, const library::Library& library) {
  const std::uint64_t limit = count_argument(arguments, "limit", 20, 1, 100);
  if (library.empty()) return {"There are no saved transcripts in this folder."};
  std::string text;
  // Meetings are listed in the Library's own order, one line each, joined by line breaks.
  const std::size_t count = std::min<std::size_t>(library.size(), limit);
  for (std::size_t i = 0; i < count; ++i) {
    const library::Meeting& m = library[i];
    if (i != 0) text += '\n';
    // Example: "m.json | m | 1970-01-01 | Ann | 1 bubbles"; a meeting with no names shows "no
    // names".
    text += fmt::format(
        "{} | {} | {} | {} | {} bubbles", m.id, m.title, library::format_date(m.start_ms),
        m.people.empty() ? std::string("no names") : base::join(m.people, ", "), m.bubbles.size());
  }
  return {std::move(text)};
}

ToolOutcome search_meetings(const json& arguments, const library::Library& library) {
  const std::string raw_query = text_argument(arguments, "query");
  // Trimmed so a query of spaces alone is refused rather than searched.
  const std::string_view query = base::trim_white_space(raw_query);
  if (query.empty()) return {"Give some words to look for as \"query\".", true};
  const std::uint64_t limit = count_argument(arguments, "limit", 6, 1, 100);
  // hits[i].meeting indexes the same library, so passages are labelled with their meeting's title,
  // date and id, separated by blank lines.
  const auto hits = library::search_library(library, query, static_cast<std::size_t>(limit));
  if (hits.empty()) return {"None of the saved meetings mention those words."};
  std::string text;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const library::Meeting& m = library[hits[i].meeting];
    if (i != 0) text += "\n\n";
    text += fmt::format("== {} ({}) id: {}\n{}", m.title, library::format_date(m.start_ms), m.id,
                        hits[i].text);
  }
  return {std::move(text)};
}

ToolOutcome get_transcript(const json& arguments, const library::Library& library) {
  const std::string id = text_argument(arguments, "id");
  const library::Meeting* m = library.find(id);
  if (m == nullptr) return {no_such_meeting(id), true};
  // Clamped to 500..200000; the header counts toward it.
  const std::uint64_t max_chars = count_argument(arguments, "max_chars", 20000, 500, 200000);
  std::string text = fmt::format("{} ({})\nPeople: {}\n\n", m->title,
                                 library::format_date(m->start_ms), base::join(m->people, ", "));
  for (const library::BubbleView bubble : m->bubbles) {
    std::string line = fmt::format("[{}] {}\n", bubble.name, bubble.text);
    // Stops at the first bubble that would not fit whole. Example with max_chars 500: at 480 bytes
    // a 30-byte line gives 510, so the cut notice goes in and no later bubble is added, even a
    // shorter one.
    if (text.size() + line.size() > max_chars) {
      text += kCutNotice;
      break;
    }
    text += line;
  }
  return {std::move(text)};
}

ToolOutcome get_summary(const json& arguments, const library::Library& library) {
  const std::string id = text_argument(arguments, "id");
  const library::Meeting* m = library.find(id);
  if (m == nullptr) return {no_such_meeting(id), true};
  // An empty summary is a normal answer, not an error.
  if (m->summary.empty()) return {fmt::format("{} has no saved summary.", m->title)};
  return {fmt::format("{} ({})\n\n{}", m->title, library::format_date(m->start_ms), m->summary)};
}

}  // namespace

// The schemas here must match the keys the tool functions read: limit, query, id and max_chars.
json tools_list_result() {
  json tools = json::array();
  tools.push_back(tool("list_meetings",
                       "List the saved meeting transcripts, newest first: id, title, date, "
                       "people and the number of bubbles.",
                       {{"limit", property("integer", "How many to list (default 20)")}}, nullptr));
  tools.push_back(tool("search_meetings",
                       "Find the passages of the saved transcripts that best match some words "
                       "or a question. Returns passages with the meeting title, date and id.",
                       {{"query", property("string")},
                        {"limit", property("integer", "How many passages (default 6)")}},
                       "query"));
  tools.push_back(tool("get_transcript",
                       "The text of one meeting as lines [Name] words. Long transcripts are cut "
                       "at max_chars (default 20000).",
                       {{"id", property("string", "An id from list_meetings or search_meetings")},
                        {"max_chars", property("integer")}},
                       "id"));
  tools.push_back(tool("get_summary", "The written summary saved with a meeting, if there is one.",
                       {{"id", property("string")}}, "id"));
  return {{"tools", std::move(tools)}};
}

ToolOutcome run_tool(const std::string& name, const json& arguments,
                     const library::Library& library) {
  if (name == "list_meetings") return list_meetings(arguments, library);
  if (name == "search_meetings") return search_meetings(arguments, library);
  if (name == "get_transcript") return get_transcript(arguments, library);
  if (name == "get_summary") return get_summary(arguments, library);
  // An unknown or missing name, which arrives as an empty string, is a tool error rather than a
  // JSON-RPC error.
  return {fmt::format("Unknown tool {}.", name), true};
}

json tools_call_result(const json& params, library::LibraryCache& cache) {
  std::string name;
  // Kept as given, of any type; the argument helpers handle non-objects.
  json arguments;  // null: no arguments
  if (params.is_object()) {
    if (const auto it = params.find("name"); it != params.end() && it->is_string()) {
      name = it->get<std::string>();
    }
    if (const auto it = params.find("arguments"); it != params.end()) arguments = *it;
  }
  // Brought up to date before looking at the name, so every call sees the
  // folder as it is.
  const library::Library& library = cache.refresh();
  ToolOutcome outcome = run_tool(name, arguments, library);
  json result = {{"content", json::array({{{"type", "text"}, {"text", std::move(outcome.text)}}})}};
  // isError is written only for failures; successful results leave the key out.
  if (outcome.is_error) result["isError"] = true;
  return result;
}

}  // namespace harlowmere::mcp
