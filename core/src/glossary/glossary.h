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

// Files beyond these limits are refused with an error sentence: the size
// bounds memory and time; the depth bounds every recursion over the parsed
// values (the MCP server's messages have the same depth limit).
inline constexpr std::size_t kMaxGlossaryBytes = 16u << 20;
inline constexpr int kMaxGlossaryDepth = 64;

// What the glossary store holds behind its lock.
struct GlossaryState {
  std::optional<std::string> error;
  std::optional<FileTime> modified;
  // Index key (trimmed, lower-cased) to the value as the file holds it.
  std::map<std::string, nlohmann::json> index;
};

// One look at the glossary file, taken without the store's lock.
struct GlossaryLoad {
  enum class Outcome {
    unchanged,    // the file has the recorded modification time
    missing,      // no metadata: the index empties
    failed_read,  // the file could not be read: the last good index stays
    invalid,      // read but unusable: the last good index stays
    loaded,       // a new index
  };
  Outcome outcome = Outcome::unchanged;
  // The time to record: the time of the content read (invalid or loaded).
  std::optional<FileTime> modified;
  std::optional<std::string> error;
  std::map<std::string, nlohmann::json> index;
};

// Looks at the file at `file` given the time recorded from the last look:
// only regular files are opened (without blocking) and read, up to
// kMaxGlossaryBytes and kMaxGlossaryDepth.
GlossaryLoad read_glossary(const std::filesystem::path& file, std::optional<FileTime> recorded);

// Brings `state` up to date with what the look found. A failed read forgets
// the recorded time, so the next look reads again instead of trusting it.
void apply_glossary_load(GlossaryState& state, GlossaryLoad load);

// The index key of a term as written in the file or typed by a reader.
std::string glossary_key(std::string_view term);

// The company glossary, read from its file and refreshed when the file
// changes. Every operation refreshes first: the file is read and parsed with
// no lock held, so a slow or hostile file never stalls other readers, and the
// result is then applied under the one lock. Operations may wait on the file
// system, so callers keep them off the runtime's threads. Safe from any
// thread.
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
  void refresh();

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
