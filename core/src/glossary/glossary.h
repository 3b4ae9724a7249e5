#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace harlowmere::core {

// The starter glossary that start_services writes where no file exists yet.
extern const std::string_view glossary_template;

// A file's modification time, to the nanosecond.
struct FileTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// What the glossary store holds behind its lock.
struct GlossaryState {
  std::optional<std::string> error;
  std::optional<FileTime> modified;
  // Index key (trimmed, lower-cased) to the value as the file holds it.
  std::map<std::string, nlohmann::json> index;
};

// Brings `state` up to date with the file at `file`: nothing when its
// modification time is the one recorded; a missing file empties the index; a
// file that does not parse or is not an object keeps the last good index and
// sets the error sentence. The caller holds the store's lock.
void load_glossary(const std::filesystem::path& file, GlossaryState& state);

// The index key of a term as written in the file or typed by a reader.
std::string glossary_key(std::string_view term);

// The company glossary, read from its file and refreshed when the file
// changes. Every operation takes the one lock for its whole run and refreshes
// first, so file reads and parses happen under it. Safe from any thread.
class Glossary {
 public:
  explicit Glossary(std::filesystem::path file) : file_(std::move(file)) {}
  Glossary(const Glossary&) = delete;
  Glossary& operator=(const Glossary&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // Index keys in ascending byte order.
  std::vector<std::string> terms();
  std::size_t term_count() { return terms().size(); }
  // The current error sentence, or none.
  std::optional<std::string> error();

  struct Found {
    std::optional<nlohmann::json> value;  // none when the term is unknown
    std::optional<std::string> error;     // the error at the time of the lookup
  };
  // Looks up an already trimmed term; a key ending in "s" falls back to the
  // key without it, so a plural finds its singular.
  Found find(std::string_view trimmed_term);

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
  GlossaryState state_;
};

// The lookup answer for a known term's value, shaped like a dictionary
// service's entry: `word`, `entries` and maybe `source`.
nlohmann::json glossary_answer(std::string_view word, const nlohmann::json& value);

// Writes the starter glossary when the file is missing (parent folders too).
// Failures are ignored; an existing file is never touched.
void write_glossary_template_if_missing(const std::filesystem::path& file);

}  // namespace harlowmere::core
