/*
 * Runs the engines' self-tests and a local model server check. A test clip is made by speaking a
 * fixed sentence to a file, converting it, and taking the samples out of a 16 kHz, 16-bit, mono
 * wave; those samples are wrapped in a fresh wave header, posted to a file service as a job,
 * polled until done, and the joined transcript is scored by how many of the sentence's longer
 * words it contains. Scratch run folders are made with mkdtemp and removed with their contents
 * when their owner is destroyed; a moved-from folder removes nothing.
 */
#include "selftest/selftest.h"
#include "base/files.h"
#include "base/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "net/http_client.h"
#include "system/speech_tools.h"

namespace harlowmere::engine {

namespace fs = std::filesystem;
using nlohmann::json;

// JSON has no NaN or infinity, so non-finite seconds or lag become null, as do a missing error or
// lag.
nlohmann::json to_json(const SelftestResult& result) {
  return json{
      {"ok", result.ok},
      {"text", result.text},
      {"speakers", result.speakers},
      {"seconds", std::isfinite(result.seconds) ? json(result.seconds) : json(nullptr)},
      {"error", result.error ? json(*result.error) : json(nullptr)},
      {"lag", result.lag && std::isfinite(*result.lag) ? json(*result.lag) : json(nullptr)},
  };
}

namespace {

bool is_letter_or_digit(UChar32 c) { return u_isalnum(c) != 0; }

// The piece without the characters at both ends that are not letters or
// digits (whole code points; the piece is valid UTF-8).
std::string_view trim_to_alnum(std::string_view piece) {
  // ICU's U8_NEXT and U8_PREV work on unsigned bytes and 32-bit offsets.
  const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
  const int32_t length = static_cast<int32_t>(piece.size());
  int32_t begin = 0;
  // Skips whole leading code points that are not letters or digits; then the second loop does the
  // same from the end, never crossing `begin`, so a piece with no letter or digit becomes empty.
  // Example: "(hello)," becomes "hello".
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (is_letter_or_digit(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, 0, previous, c);
    if (is_letter_or_digit(c)) break;
    end = previous;
  }
  return piece.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Only ASCII whitespace splits words; a no-break space or other Unicode space stays inside a word.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Words are split, trimmed of punctuation at both ends, lowered, and kept only when longer than 3
// bytes. Example: "The quick fox jumps." gives "quick" and "jumps"; "The" and "fox" are dropped.
// The length counts bytes, so a short word of multi-byte letters can still be kept.
std::vector<std::string> expected_words(std::string_view sentence) {
  const std::string text = base::utf8_lossy(sentence);
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_ascii_space(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    if (end > at) {
      std::string word =
          base::lower_case(trim_to_alnum(std::string_view(text).substr(at, end - at)));
      if (word.size() > 3) words.push_back(std::move(word));
    }
    at = end;
  }
  return words;
}

// Each expected word counts when it occurs anywhere in the lowered transcript as a substring, so
// "jumps" also matches inside "jumpsuit".
bool passes(std::string_view heard, const std::vector<std::string>& expected) {
  const std::string lower = base::lower_case(heard);
  std::size_t matched = 0;
  for (const auto& word : expected) {
    if (lower.find(word) != std::string::npos) ++matched;
  }
  const std::size_t n = expected.size();
  // With more than 3 words, half rounded down is enough: 7 words need 3 matches. With 1 to 3 words
  // one match is enough; with no expected words nothing can pass.
  return n > 3 ? matched >= n / 2 : matched >= 1;
}

// ---------------------------------------------------------------------------
// The test clip

ClipTools default_clip_tools() {
  return ClipTools{platform::speak_to_file, platform::convert_to_speech_wave};
}

namespace {

// Little-endian reads; the caller must make sure 4 (or, for le16, 2) bytes exist at `at`.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

Result<std::string> read_wave_samples(std::string_view file) {
  const auto wrong = [] { return Result<std::string>::failure(std::string(kClipWrongFormat)); };
  // A file shorter than the 12-byte RIFF/WAVE header, or with other tags, fails with
  // kClipWrongFormat.
  if (file.size() < 12 || file.substr(0, 4) != "RIFF" || file.substr(8, 4) != "WAVE") {
    return wrong();
  }
  bool format_seen = false;
  bool format_right = false;
  std::optional<std::string_view> data;
  std::size_t at = 12;
  while (at + 8 <= file.size()) {
    const std::string_view id = file.substr(at, 4);
    const std::size_t size = le32(file, at + 4);
    const std::size_t body = at + 8;
    // Clamped to the bytes actually present, so a data chunk whose declared size runs past the end
    // still yields the samples that are there.
    const std::size_t available = std::min(size, file.size() - body);
    // Only the first "fmt " chunk counts, and only with at least the 16 bytes that the offsets
    // read below need.
    if (id == "fmt " && !format_seen && available >= 16) {
      format_seen = true;
      const std::uint16_t tag = le16(file, body);
      // Format tag PCM or extensible, channel count 1 at offset 2, sample rate 16000 at offset 4,
      // bits per sample 16 at offset 14.
      format_right = (tag == kFormatPcm || tag == kFormatExtensible) && le16(file, body + 2) == 1 &&
                     le32(file, body + 4) == 16000 && le16(file, body + 14) == 16;
    } else if (id == "data" && !data) {
      data = file.substr(body, available);
    }
    // Chunks are padded to an even size; a size past the end ends the walk.
    if (size > file.size() - body) break;
    // Odd sizes skip one pad byte: a 5-byte chunk at offset 12 puts the next header at 12 + 8 + 5
    // + 1 = 26.
    at = body + size + (size & 1);
  }
  // The format is checked before the data, so a file with samples but no usable "fmt " chunk
  // reports the wrong format, not missing sound.
  if (!format_seen || !format_right) return wrong();
  if (!data) return Result<std::string>::failure(std::string(kClipHasNoSound));
  // Whole samples only.
  return std::string(data->substr(0, data->size() & ~std::size_t{1}));
}

// A fixed 44-byte header for 16 kHz, mono, 16-bit PCM: byte rate 32000 (16000 × 2), block align 2.
// The RIFF size is the sample length plus 36, so one second of samples (32000 bytes) gives 32036.
std::string make_wave_file(std::string_view samples) {
  std::string out;
  out.reserve(44 + samples.size());
  const auto length = static_cast<std::uint32_t>(samples.size());
  out += "RIFF";
  put32(out, length + 36);
  out += "WAVE";
  out += "fmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, 16000);
  put32(out, 32000);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, length);
  out.append(samples);
  return out;
}

// Each step runs only if the one before succeeded, and the first failure's message is returned.
// The spoken and converted files are left in `folder`.
Result<TestClip> make_test_clip(const fs::path& folder, const ClipTools& tools) {
  const std::string sentence(kSelftestSentence);
  const fs::path spoken = folder / "spoken.wav";
  const fs::path converted = folder / "test.wav";
  if (Status said = tools.speak(spoken, sentence); !said) {
    return Result<TestClip>::failure(said.error());
  }
  if (Status done = tools.convert(spoken, converted); !done) {
    return Result<TestClip>::failure(done.error());
  }
  auto bytes = base::read_file(converted);
  if (!bytes) return Result<TestClip>::failure(bytes.error());
  auto samples = read_wave_samples(bytes.value());
  if (!samples) return Result<TestClip>::failure(samples.error());
  return TestClip{std::move(samples).value(), sentence};
}

// ---------------------------------------------------------------------------
// Scratch folders

fs::path default_scratch_root() {
  // When the system's temp folder cannot be found, /tmp is used.
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / "harlowmere-selftest";
}

// The root is created first because mkdtemp makes only the last part; mkdtemp replaces the XXXXXX
// in the string's own buffer, so `pattern` then holds the new folder's path.
Result<SelftestRunFolder> SelftestRunFolder::make(const fs::path& scratch_root) {
  std::error_code ec;
  fs::create_directories(scratch_root, ec);
  if (ec) return Result<SelftestRunFolder>::failure(ec.message());
  std::string pattern = (scratch_root / "run-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    return Result<SelftestRunFolder>::failure(std::generic_category().message(errno));
  }
  return SelftestRunFolder(fs::path(pattern));
}

// Clearing the source's path makes its destructor skip the removal, so exactly one owner deletes
// the folder.
SelftestRunFolder::SelftestRunFolder(SelftestRunFolder&& other) noexcept
    : path_(std::move(other.path_)) {
  other.path_.clear();
}

// Removal errors are ignored; a folder that cannot be deleted stays behind.
SelftestRunFolder::~SelftestRunFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// ---------------------------------------------------------------------------
// The whole-file test

namespace {

using Clock = std::chrono::steady_clock;

float seconds_since(Clock::time_point start) {
  return std::chrono::duration<float>(Clock::now() - start).count();
}

// The elapsed time is measured when the failure is built, so it covers every step up to it.
SelftestResult failed(Clock::time_point start, std::string sentence) {
  SelftestResult result;
  result.seconds = seconds_since(start);
  result.error = std::move(sentence);
  return result;
}

std::optional<json> parse_json(const std::string& text) {
  json value = base::parse_json(text);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

// Posts the clip, then polls the job until it is "done", reports an error, disappears (404) or
// `limits.total` runs out, measured from before the upload. A finished job is deleted, and its
// lines are joined into the transcript that is scored.
SelftestResult selftest_file_service(const std::string& address, const std::string& query,
                                     const std::string& name, const std::string& audio,
                                     const std::string& sentence, const FileLimits& limits) {
  const auto start = Clock::now();
  core::HttpClient client;

  core::OutboundRequest upload;
  upload.method = "POST";
  upload.url = address + "/jobs?" + query + "&name=test.wav";
  upload.headers = {{"Content-Type", "audio/wav"}};
  upload.body = make_wave_file(audio);
  upload.timeout = limits.request;
  auto posted = client.send(upload);
  if (!posted) return failed(start, "Could not reach " + name + ": " + posted.error());
  std::string id;
  if (auto answer = parse_json(posted.value().body); answer && answer->is_object()) {
    if (auto found = answer->find("id"); found != answer->end() && found->is_string()) {
      id = found->get<std::string>();
    }
  }
  // The upload's HTTP status is not checked: any answer without a string "id" counts as a refusal.
  if (id.empty()) return failed(start, name + " refused the test file.");

  const std::string job_url = address + "/jobs/" + id;
  json result;
  while (true) {
    // The pause comes before every poll, the first included, so a result is read no sooner than
    // one poll_pause after the upload.
    std::this_thread::sleep_for(limits.poll_pause);
    core::OutboundRequest poll;
    poll.url = job_url;
    poll.timeout = limits.request;
    auto polled = client.send(poll);
    if (!polled) return failed(start, "The service stopped answering: " + polled.error());
    const auto& response = polled.value();
    // A job the service forgot (a restart) never finishes; waiting would
    // only delay the same outcome by ten minutes.
    if (response.status == 404) return failed(start, std::string(kJobForgotten));
    // Bodies that are not JSON objects, and statuses other than "error" and "done", keep the loop
    // going until the time limit.
    if (auto answer = parse_json(response.body); answer && answer->is_object()) {
      const auto status = answer->value("status", json()).is_string()
                              ? answer->at("status").get<std::string>()
                              : std::string();
      if (status == "error") {
        auto error = answer->find("error");
        if (error != answer->end() && error->is_string()) {
          return failed(start, error->get<std::string>());
        }
        return failed(start, "The service could not transcribe the test sentence.");
      }
      if (status == "done") {
        result = answer->value("result", json());
        break;
      }
    }
    if (Clock::now() - start >= limits.total) return failed(start, "The service took too long.");
  }

  // Runs only after a "done" answer; its outcome is ignored and does not change the result.
  core::OutboundRequest remove;
  remove.method = "DELETE";
  remove.url = job_url;
  remove.timeout = limits.request;
  (void)client.send(remove);

  SelftestResult out;
  std::string text;
  // Texts are joined with single spaces; speakers are kept once each, in the order first seen.
  if (result.is_object()) {
    if (auto lines = result.find("lines"); lines != result.end() && lines->is_array()) {
      for (const auto& line : *lines) {
        if (!line.is_object()) continue;
        if (auto t = line.find("text"); t != line.end() && t->is_string()) {
          if (!text.empty()) text += ' ';
          text += t->get<std::string>();
        }
        if (auto s = line.find("speaker"); s != line.end() && s->is_string()) {
          const std::string speaker = s->get<std::string>();
          if (std::find(out.speakers.begin(), out.speakers.end(), speaker) == out.speakers.end()) {
            out.speakers.push_back(speaker);
          }
        }
      }
    }
  }
  out.text = std::move(text);
  out.ok = passes(out.text, expected_words(sentence));
  out.seconds = seconds_since(start);
  return out;
}

// ---------------------------------------------------------------------------
// The local model server

nlohmann::json ollama_check(const std::string& address, std::chrono::milliseconds limit) {
  // An unreachable server or a body that is not JSON gives ok false; any JSON answer gives ok
  // true, with only the string "name" fields of object entries in "models" kept.
  const json nothing = json{{"ok", false}, {"models", json::array()}};
  core::HttpClient client;
  core::OutboundRequest request;
  request.url = address + "/api/tags";
  request.timeout = limit;
  auto answered = client.send(request);
  if (!answered) return nothing;
  auto body = parse_json(answered.value().body);
  if (!body) return nothing;
  json models = json::array();
  if (body->is_object()) {
    if (auto list = body->find("models"); list != body->end() && list->is_array()) {
      for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        if (auto name = entry.find("name"); name != entry.end() && name->is_string()) {
          models.push_back(*name);
        }
      }
    }
  }
  return json{{"ok", true}, {"models", models}};
}

}  // namespace harlowmere::engine
