#include "glossary/glossary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/environment.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace harlowmere::core {

const std::string_view glossary_template = R"({
  "_note": "Harlowmere company glossary. Edit freely: it is read again whenever the file changes. Keys starting with _ are ignored. See glossary_service.py or GLOSSARY.md for the formats.",

  "PXP": "Project eXPerience: the programme that rebuilds the customer journey. See the [PXP project page](https://intranet.example/projects/pxp) for the plan and the team.",

  "SOP": [
    {
      "definition": "Standard operating procedure. The list is kept on the intranet.",
      "url": "https://intranet.example/sop"
    }
  ],

  "OQ": {
    "partOfSpeech": "company",
    "senses": [
      {
        "definition": "Ostrovel, the company.",
        "url": "https://ostrovel.example",
        "examples": ["OQ is hiring."]
      }
    ],
    "source": {
      "url": "https://ostrovel.example",
      "license": {"name": "Internal"}
    }
  }
}
)";

namespace {

// The file's name for the "not valid JSON" sentence: its last component, or
// "glossary.json" when there is none or it is not readable text.
std::string display_name(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) return "glossary.json";
  return name;
}

// The excerpt of the file a parse error quotes ("last read: '...'", maybe
// followed by what was expected) is kept short: the file may be a link to
// something that is not a glossary at all. A longer one is cut, and what
// follows it dropped, since the excerpt itself may hold text that looks like
// its end.
constexpr std::size_t kMaxQuotedChars = 80;
constexpr std::size_t kCutExcerptChars = 24;

// kMaxGlossaryValues as people write it.
constexpr std::string_view kMaxGlossaryValuesText = "500,000";
static_assert(kMaxGlossaryValues == 500000);

std::string shorten_excerpt(std::string text) {
  static constexpr std::string_view kLastRead = "; last read: '";
  auto start = text.find(kLastRead);
  if (start == std::string::npos) return text;
  start += kLastRead.size();
  std::string_view rest(text.data() + start, text.size() - start);
  if (base::cut_chars(rest, kMaxQuotedChars).size() == rest.size()) return text;
  return text.substr(0, start) + std::string(base::cut_chars(rest, kCutExcerptChars)) + "...'";
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
// people need only the part after it.
std::string parse_error_text(const char* what) {
  std::string_view text = what;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return shorten_excerpt(std::string(text));
}

static_assert(kMaxGlossaryDepth == base::kMaxJsonDepth,
              "the glossary is outside JSON like any other");

struct TooDeep {};
struct TooMany {};

// Stops the parse at the first value nested deeper than the limit, or past
// the limit on values, before anything more is built.
class ParseBounds {
 public:
  bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    bool opens = event == Event::object_start || event == Event::array_start;
    // `depth` counts the values around the one that opens here.
    if (opens && depth >= kMaxGlossaryDepth) throw TooDeep{};
    if ((opens || event == Event::value) && ++values_ > kMaxGlossaryValues) throw TooMany{};
    return true;
  }

 private:
  std::size_t values_ = 0;
};

// The system's reason for `err`; unlike strerror, safe from any thread.
std::string error_text(int err) { return std::system_category().message(err); }

FileIdentity identity_of(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev),         static_cast<uint64_t>(info.st_ino),
          static_cast<int64_t>(info.st_size),         static_cast<int64_t>(info.st_mtim.tv_sec),
          static_cast<int64_t>(info.st_mtim.tv_nsec), static_cast<int64_t>(info.st_ctim.tv_sec),
          static_cast<int64_t>(info.st_ctim.tv_nsec)};
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return identity_of(info);
}

int64_t system_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Saturates instead of overflowing for times far from now.
int64_t time_ns(int64_t seconds, int64_t nanoseconds) {
  constexpr int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (seconds > kLimit) return INT64_MAX;
  if (seconds < -kLimit) return INT64_MIN;
  return seconds * 1'000'000'000 + nanoseconds;
}

// Appends up to `limit` bytes of `fd` to `out`; the errno of a failed read,
// else 0.
int read_at_most(int fd, std::size_t limit, std::string& out) {
  char buffer[65536];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - out.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return 0;
}

// Moves the values out of `object`, so that the parsed file and the index
// are never both in memory.
std::map<std::string, GlossaryValue> build_index(nlohmann::json& object) {
  std::map<std::string, GlossaryValue> index;
  // The object's keys come in ascending byte order, so when two keys reduce to
  // the same index key the one that sorts last is written last and wins.
  for (auto& [key, value] : object.items()) {
    if (!key.empty() && key.front() == '_') continue;
    std::string index_key = glossary_key(key);
    if (index_key.empty()) continue;
    index[std::move(index_key)] = std::make_shared<const nlohmann::json>(std::move(value));
  }
  return index;
}

bool is_non_empty_text(const nlohmann::json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty();
}

}  // namespace

bool is_settled(const FileIdentity& identity, int64_t now_ns) {
  const int64_t newest = std::max(time_ns(identity.seconds, identity.nanoseconds),
                                  time_ns(identity.change_seconds, identity.change_nanoseconds));
  return newest < now_ns - kGlossaryRecentWindowNs;
}

std::string glossary_key(std::string_view term) {
  return base::lower_case(base::utf8_lossy(base::trim_white_space(term)));
}

GlossaryLoad read_glossary(const std::filesystem::path& file, std::optional<FileIdentity> trusted,
                           int64_t now_ns) {
  using Outcome = GlossaryLoad::Outcome;
  GlossaryLoad load;
  auto fail = [&](Outcome outcome, std::string sentence) {
    load.outcome = outcome;
    load.error = std::move(sentence);
    return std::move(load);
  };
  auto not_regular = [&] {
    return fail(Outcome::failed_read,
                fmt::format("The glossary file {} is not a regular file; replace it with a JSON "
                            "text file.",
                            file.string()));
  };
  auto too_large = [&] {
    return fail(
        Outcome::failed_read,
        fmt::format("The glossary file {} is larger than 16 MiB; make it smaller.", file.string()));
  };
  auto too_many_values = [&] {
    return fail(Outcome::invalid,
                fmt::format("The glossary file {} holds more than {} JSON values; make it smaller.",
                            file.string(), kMaxGlossaryValuesText));
  };
  auto invalid_json = [&](Outcome outcome, const std::string& why) {
    return fail(outcome,
                fmt::format("The glossary file {} is not valid JSON: {}", display_name(file), why));
  };

  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return fail(Outcome::missing, fmt::format("The glossary file {} could not be read: {}",
                                              file.string(), error_text(errno)));
  }
  if (trusted == identity_of(info)) return load;
  // A FIFO or a device is never opened: opening one may block or have effects.
  if (!S_ISREG(info.st_mode)) return not_regular();

  // Non-blocking, and checked again on the open file, for whatever was put
  // in place after the look above.
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return invalid_json(Outcome::failed_read, error_text(errno));
  std::string text;
  int read_errno = 0;
  bool oversized = false;
  if (::fstat(fd.get(), &info) != 0) {
    read_errno = errno;
  } else if (!S_ISREG(info.st_mode)) {
    return not_regular();
  } else if (static_cast<std::uint64_t>(info.st_size) > kMaxGlossaryBytes) {
    oversized = true;
  } else {
    text.reserve(static_cast<std::size_t>(info.st_size));
    read_errno = read_at_most(fd.get(), kMaxGlossaryBytes + 1, text);
    oversized = text.size() > kMaxGlossaryBytes;
  }
  fd.reset();
  if (oversized) return too_large();
  if (read_errno != 0) return invalid_json(Outcome::failed_read, error_text(read_errno));
  if (!base::is_valid_utf8(text)) {
    return invalid_json(Outcome::failed_read, "the file is not UTF-8 text");
  }

  load.identity = identity_of(info);
  load.settled = is_settled(*load.identity, now_ns);
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text, ParseBounds());
  } catch (const TooMany&) {
    return too_many_values();
  } catch (const TooDeep&) {
    return invalid_json(Outcome::invalid, fmt::format("values are nested more than {} levels deep",
                                                      kMaxGlossaryDepth));
  } catch (const nlohmann::json::exception& e) {
    return invalid_json(Outcome::invalid, parse_error_text(e.what()));
  }
  if (!parsed.is_object()) {
    return fail(Outcome::invalid,
                "The glossary file is not valid: the top level must be an object: {\"TERM\": ...}");
  }
  load.outcome = Outcome::loaded;
  load.index = build_index(parsed);
  return load;
}

void apply_glossary_load(GlossaryState& state, GlossaryLoad load) {
  using Outcome = GlossaryLoad::Outcome;
  switch (load.outcome) {
    case Outcome::unchanged:
      return;
    case Outcome::missing:
      state.index.clear();
      break;
    case Outcome::failed_read:
    case Outcome::invalid:
      break;
    case Outcome::loaded:
      state.index = std::move(load.index);
      break;
  }
  state.identity = load.identity;
  state.settled = load.identity && load.settled;
  state.error = std::move(load.error);
}

Glossary::Glossary(std::filesystem::path file) : Glossary(std::move(file), system_now_ns) {}

Glossary::Glossary(std::filesystem::path file, std::function<int64_t()> now)
    : file_(std::move(file)), now_(std::move(now)) {}

void Glossary::refresh() {
  auto trusted = [this]() -> std::optional<FileIdentity> {
    std::lock_guard lock(mutex_);
    if (!state_.settled) return std::nullopt;
    return state_.identity;
  };
  // The common case, an unchanged file, waits for no one.
  std::optional<FileIdentity> known = trusted();
  std::optional<FileIdentity> now = identity_of(file_);
  if (known && now && *known == *now) return;

  const uint64_t reads_seen = reads_begun_.load();
  std::lock_guard loading(load_mutex_);
  // A read that began after this caller came has seen what it would see.
  if (reads_begun_.load() != reads_seen) return;
  reads_begun_.fetch_add(1);
  // Whoever held the load lock before may have read this very change.
  GlossaryLoad load = read_glossary(file_, trusted(), now_());
  std::lock_guard lock(mutex_);
  apply_glossary_load(state_, std::move(load));
}

std::vector<std::string> Glossary::terms() {
  refresh();
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(state_.index.size());
  for (const auto& entry : state_.index) out.push_back(entry.first);
  return out;
}

std::optional<std::string> Glossary::error() {
  refresh();
  std::lock_guard lock(mutex_);
  return state_.error;
}

Glossary::Found Glossary::find(std::string_view trimmed_term) {
  refresh();
  std::string key = glossary_key(trimmed_term);
  std::lock_guard lock(mutex_);
  Found found;
  auto it = state_.index.find(key);
  if (it == state_.index.end() && !key.empty() && key.back() == 's') {
    key.pop_back();
    it = state_.index.find(key);
  }
  if (it != state_.index.end()) found.value = it->second;
  found.error = state_.error;
  return found;
}

namespace {

struct AnswerTooLong {};

// The answer's text, given up the moment it would pass its bound.
class BoundedText final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  BoundedText(std::string& text, std::size_t limit) : text_(text), limit_(limit) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* bytes, std::size_t length) override {
    if (length > limit_ - text_.size()) throw AnswerTooLong{};
    text_.append(bytes, length);
  }

 private:
  std::string& text_;
  std::size_t limit_;
};

// Writes an answer piece by piece: the frame (braces, keys) by hand, the
// values as they are through the library's own serializer, so a big value
// is never copied into a new one first.
class AnswerWriter {
 public:
  explicit AnswerWriter(std::size_t limit)
      : sink_(std::make_shared<BoundedText>(text_, limit)),
        serializer_(sink_, ' ', nlohmann::json::error_handler_t::replace) {}

  void raw(std::string_view bytes) { sink_->write_characters(bytes.data(), bytes.size()); }
  void value(const nlohmann::json& value) { serializer_.dump(value, false, false, 0); }
  void text(std::string_view text) { value(nlohmann::json(text)); }
  // `"key":`, after a comma unless it is the object's first.
  void key(std::string_view key, bool& first) {
    if (!first) raw(",");
    first = false;
    text(key);
    raw(":");
  }
  // The object `object` with the key `skip` (when not null) left out and
  // `added` (when not null) written under `added_key`, all in byte order of
  // the keys.
  void object_with(const nlohmann::json& object, const char* skip, std::string_view added_key,
                   const nlohmann::json* added) {
    raw("{");
    bool first = true;
    for (const auto& [name, item] : object.items()) {
      if (added && added_key < name) {
        key(added_key, first);
        value(*added);
        added = nullptr;
      }
      if ((skip && name == skip) || (added && name == added_key)) continue;
      key(name, first);
      value(item);
    }
    if (added) {
      key(added_key, first);
      value(*added);
    }
    raw("}");
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::shared_ptr<BoundedText> sink_;
  nlohmann::detail::serializer<nlohmann::json> serializer_;
};

// The definition a raw meaning gives: a text is its own; an object's is under
// `definition`, else under `text`. Null when there is none of either.
const nlohmann::json* definition_of(const nlohmann::json& meaning) {
  if (meaning.is_string()) return &meaning;
  if (!meaning.is_object()) return nullptr;
  auto definition = meaning.find("definition");
  if (definition != meaning.end()) return &*definition;
  auto text = meaning.find("text");
  return text != meaning.end() ? &*text : nullptr;
}

bool is_kept(const nlohmann::json& meaning) {
  const nlohmann::json* definition = definition_of(meaning);
  return definition && is_non_empty_text(*definition);
}

void write_sense(AnswerWriter& out, const nlohmann::json& meaning) {
  if (meaning.is_string()) {
    out.raw("{\"definition\":");
    out.value(meaning);
    out.raw("}");
  } else if (meaning.contains("definition")) {
    out.object_with(meaning, nullptr, {}, nullptr);
  } else {
    // `text` moves to `definition`.
    out.object_with(meaning, "text", "definition", &meaning.at("text"));
  }
}

std::string answer_text(std::string_view word, const nlohmann::json& value, std::size_t limit) {
  AnswerWriter out(limit);
  const nlohmann::json word_text = word;
  if (value.is_object()) {
    auto entries = value.find("entries");
    if (entries != value.end() && entries->is_array()) {
      // The value's own `word`, if any, replaces the term.
      out.object_with(value, nullptr, "word", value.contains("word") ? nullptr : &word_text);
      return out.take();
    }
  }

  // The raw meanings: a list of them, or one on its own.
  const nlohmann::json* list = nullptr;
  const nlohmann::json* single = nullptr;
  std::string_view part_of_speech = "abbreviation";
  const nlohmann::json* source = nullptr;
  if (value.is_object()) {
    auto senses = value.find("senses");
    if (senses != value.end() && senses->is_array()) {
      list = &*senses;
    } else {
      single = &value;
    }
    auto pos = value.find("partOfSpeech");
    if (pos != value.end() && is_non_empty_text(*pos)) {
      part_of_speech = pos->get_ref<const std::string&>();
    }
    auto src = value.find("source");
    if (src != value.end() && !src->is_null() && *src != nlohmann::json("")) source = &*src;
  } else if (value.is_string()) {
    single = &value;
  } else if (value.is_array()) {
    list = &value;
  }

  auto each_kept = [&](auto&& visit) {
    if (single && is_kept(*single)) visit(*single);
    if (!list) return;
    for (const nlohmann::json& meaning : *list) {
      if (is_kept(meaning)) visit(meaning);
    }
  };
  bool any = false;
  each_kept([&](const nlohmann::json&) { any = true; });

  out.raw("{\"entries\":[");
  if (any) {
    out.raw("{\"partOfSpeech\":");
    out.text(part_of_speech);
    out.raw(",\"senses\":[");
    bool first = true;
    each_kept([&](const nlohmann::json& meaning) {
      if (!first) out.raw(",");
      first = false;
      write_sense(out, meaning);
    });
    out.raw("]}");
  }
  out.raw("]");
  if (source) {
    out.raw(",\"source\":");
    out.value(*source);
  }
  out.raw(",\"word\":");
  out.value(word_text);
  out.raw("}");
  return out.take();
}

}  // namespace

std::optional<std::string> glossary_answer_text(std::string_view word, const nlohmann::json& value,
                                                std::size_t limit) {
  try {
    return answer_text(word, value, limit);
  } catch (const AnswerTooLong&) {
    return std::nullopt;
  }
}

void write_glossary_template_if_missing(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.empty() ||
      std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found) {
    return;
  }
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);

  base::create_file_atomically(file, glossary_template);
}

}  // namespace harlowmere::core
