#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace harlowmere::core {

// The starter glossary that start_services writes where no file exists yet.
extern const std::string_view glossary_template;

// Who a file is at one look: the device, inode, size and modification time
// (to the nanosecond). A file replaced, resized or touched has another
// identity and is read again; one with the same identity is not.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Files beyond these limits are refused with an error sentence: the size
// bounds memory and time; the depth bounds every recursion over the parsed
// values (the MCP server's messages have the same depth limit); the number of
// values bounds what a small file can grow into once parsed ("[[],[],...]"
// costs far more in memory than in bytes).
inline constexpr std::size_t kMaxGlossaryBytes = 16u << 20;
inline constexpr int kMaxGlossaryDepth = 64;
inline constexpr std::size_t kMaxGlossaryValues = 500000;

// One term's value as the file holds it. Lookups share it; nobody changes it.
using GlossaryValue = std::shared_ptr<const nlohmann::json>;

// What the glossary store holds behind its lock.
struct GlossaryState {
  std::optional<std::string> error;
  std::optional<FileIdentity> identity;
  // Index key (trimmed, lower-cased) to the value as the file holds it.
  std::map<std::string, GlossaryValue> index;
};

// One look at the glossary file, taken without the store's lock.
struct GlossaryLoad {
  enum class Outcome {
    unchanged,    // the file has the recorded identity
    missing,      // no metadata: the index empties
    failed_read,  // the file could not be read: the last good index stays
    invalid,      // read but unusable: the last good index stays
    loaded,       // a new index
  };
  Outcome outcome = Outcome::unchanged;
  // The identity to record: that of the content read (invalid or loaded).
  std::optional<FileIdentity> identity;
  std::optional<std::string> error;
  std::map<std::string, GlossaryValue> index;
};

// Looks at the file at `file` given the identity recorded from the last look:
// only regular files are opened (without blocking) and read, up to
// kMaxGlossaryBytes, kMaxGlossaryDepth and kMaxGlossaryValues.
GlossaryLoad read_glossary(const std::filesystem::path& file, std::optional<FileIdentity> recorded);

// Brings `state` up to date with what the look found. A failed read forgets
// the recorded identity, so the next look reads again instead of trusting it.
void apply_glossary_load(GlossaryState& state, GlossaryLoad load);

// The index key of a term as written in the file or typed by a reader.
std::string glossary_key(std::string_view term);

// The company glossary, read from its file and refreshed when the file
// changes. Every operation refreshes first: a file whose identity is the
// recorded one costs a stat. A changed file is read and parsed by one caller
// at a time with the store's lock free, so readers of the last index are
// never stalled, and callers that meet the same change wait for that one
// parse instead of making copies of their own. Operations may wait on the
// file system, so callers keep them off the runtime's threads. Safe from any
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
    GlossaryValue value;               // null when the term is unknown
    std::optional<std::string> error;  // the error at the time of the lookup
  };
  // Looks up an already trimmed term; a key ending in "s" falls back to the
  // key without it, so a plural finds its singular.
  Found find(std::string_view trimmed_term);

 private:
  void refresh();

  std::filesystem::path file_;
  std::mutex load_mutex_;  // held by the one caller reading a changed file
  std::mutex mutex_;       // guards state_; never held across file access
  GlossaryState state_;
};

// The lookup answer for a known term's value, shaped like a dictionary
// service's entry: `word`, `entries` and maybe `source`.
nlohmann::json glossary_answer(std::string_view word, const nlohmann::json& value);

// Writes the starter glossary when the file is missing (parent folders too).
// Failures are ignored; an existing file is never touched.
void write_glossary_template_if_missing(const std::filesystem::path& file);

}  // namespace harlowmere::core
