#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Who a file is at one look: the device, inode, size, and the modification
// and change times (to the nanosecond). A file replaced, resized, touched or
// written has another identity and is read again. The change time is there
// because the modification time can be set back by anyone (an editor that
// keeps it, a copy that restores it); the change time only the kernel sets.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  int64_t change_seconds = 0;
  int64_t change_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A file written within this long before it was read may be written again
// within the same tick of the file system's clock, with nothing in its
// identity to show it: its identity is not trusted, and it is read again at
// the next look, until it has been quiet this long.
inline constexpr int64_t kGlossaryRecentWindowNs = 3'000'000'000;

// Whether an identity may be trusted at `now_ns`: its newest time lies
// further back than kGlossaryRecentWindowNs.
bool is_settled(const FileIdentity& identity, int64_t now_ns);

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
  // Whether `identity` was settled when the file was read; a file read while
  // fresh is read again at every look.
  bool settled = false;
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
  bool settled = false;
  std::optional<std::string> error;
  std::map<std::string, GlossaryValue> index;
};

// Looks at the file at `file` given the identity of the last look, if it may
// be trusted (it was settled): a file with that identity is left unread.
// Only regular files are opened (without blocking) and read, up to
// kMaxGlossaryBytes, kMaxGlossaryDepth and kMaxGlossaryValues; `now_ns` tells
// whether what was read is settled.
GlossaryLoad read_glossary(const std::filesystem::path& file, std::optional<FileIdentity> trusted,
                           int64_t now_ns);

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
  explicit Glossary(std::filesystem::path file);
  // For tests: `now` (nanoseconds since 1970 UTC) in place of the system
  // clock, which tells whether what was read has settled.
  Glossary(std::filesystem::path file, std::function<int64_t()> now);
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
  std::function<int64_t()> now_;
  std::mutex load_mutex_;  // held by the one caller reading a changed file
  // Reads begun under load_mutex_, so that callers that waited for one read
  // need not make another.
  std::atomic<uint64_t> reads_begun_{0};
  std::mutex mutex_;  // guards state_; never held across file access
  GlossaryState state_;
};

// The longest lookup answer that is built: a term whose answer would be
// longer gets a sentence instead. Glossary entries are a few lines; one far
// past this is a file gone wrong, and its answer would cost every reader
// that much memory at once.
inline constexpr std::size_t kMaxGlossaryAnswerBytes = std::size_t{1} << 20;

// The lookup answer for a known term's value as JSON text, shaped like a
// dictionary service's entry: `word`, `entries` and maybe `source`, keys in
// byte order. Written straight from the shared value, of which nothing is
// copied; none as soon as the text would pass `limit` bytes.
std::optional<std::string> glossary_answer_text(std::string_view word, const nlohmann::json& value,
                                                std::size_t limit = kMaxGlossaryAnswerBytes);

// Writes the starter glossary when the file is missing (parent folders too).
// Failures are ignored; an existing file is never touched.
void write_glossary_template_if_missing(const std::filesystem::path& file);

}  // namespace harlowmere::core
