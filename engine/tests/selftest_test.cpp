/*
 * Tests the engine self-test pieces. It checks how expected words are taken from a sentence, the
 * rule for passing, the JSON form of a result, WAV parsing, clip making and the per-run scratch
 * folders, then runs the file and live tests against fake services, the command bodies, the query
 * choice and the model-list check. FakeService starts the Python fake script as a child, reads the
 * port it announces on stdout, and kills and reaps it on destruction. The fake writes one JSON
 * object per request or connection to a log file, which read_log parses so the tests can check
 * what the client sent. free_port supplies ports where nothing listens, for cases where nothing
 * should answer.
 */
#include "selftest/selftest.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "process/engine_rows.h"
#include "selftest/selftest_commands.h"
#include "test_support.h"

// Passed to posix_spawn so each fake gets this process's environment.
extern char** environ;

namespace harlowmere::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// HARLOWMERE_SOURCE_DIR must be defined at build time; the fake script lives in the source tree.
const fs::path kFakes = fs::path(HARLOWMERE_SOURCE_DIR) / "engine/tests/fake_engine_services.py";

// Binding port 0 lets the system pick a free port; the acceptor closes on return, which leaves a
// port with nothing listening on it.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// One fake service as a child process; killed and reaped when it goes.
class FakeService {
 public:
  // Starts python3 on the fake script with its stdout sent into a pipe. With no delay the fake
  // listens at once and reports its port on its first line; with a delay it listens later on the
  // given port, so that port is used as it is.
  FakeService(const std::string& kind, const std::string& scenario, const fs::path& log,
              std::uint16_t port = 0, double delay = 0) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     kFakes.string(),
                                     kind,
                                     scenario,
                                     "--log",
                                     log.string(),
                                     "--port",
                                     std::to_string(port),
                                     "--delay",
                                     std::to_string(delay)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end becomes stdout and the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy of the write end, so a child that dies before printing gives
    // end-of-file, and read_port then returns 0.
    close(out[1]);
    out_ = fdopen(out[0], "r");
    if (delay == 0)
      port_ = read_port();
    else
      port_ = port;
  }
  // SIGKILL and then waitpid, so no zombie outlives the fake.
  ~FakeService() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    if (out_) fclose(out_);
  }
  // Copying is deleted because two copies would kill the same pid and close the same stream twice.
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Reads one line of at most 63 characters and parses the number after its first five characters;
  // no line, or no digits, gives port 0.
  std::uint16_t read_port() {
    char line[64] = {};
    if (!fgets(line, sizeof line, out_)) return 0;
    return static_cast<std::uint16_t>(std::atoi(line + 5));
  }
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::uint16_t port_ = 0;
};

// One JSON object per line; json::parse throws on a malformed line, which fails the calling test.
std::vector<json> read_log(const fs::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// 0.5 s of a steady non-zero signal.
std::string some_audio(std::size_t bytes = 16000) { return std::string(bytes, '\x11'); }

// ---------------------------------------------------------------------------
// Words and the pass rule

TEST(SelftestWords, AreTheSentencesLongWordsTrimmedAndLowerCased) {
  // Short words such as "is", "a", "of" and "the" are left out, and the mixed case "«Ærø» ¿Qué?
  // café... (Große)" shows that punctuation is stripped from both ends and non-ASCII letters are
  // lower-cased.
  EXPECT_EQ(expected_words(kSelftestSentence),
            (std::vector<std::string>{"hello", "this", "test", "speech", "engine"}));
  EXPECT_EQ(expected_words("«Ærø» ¿Qué? café... (Große)"),
            (std::vector<std::string>{"ærø", "qué", "café", "große"}))
      << "qué has three letters but four bytes";
}

// With five expected words, two heard words pass and one fails; with three expected words, one is
// enough; an empty expected list never passes. Matching ignores case and punctuation.
TEST(SelftestPassRule, NeedsHalfOfMoreThanThreeWordsAndOneOfFewer) {
  const auto five = expected_words(kSelftestSentence);
  struct Case {
    const char* heard;
    std::vector<std::string> expected;
    bool ok;
  } cases[] = {
      {"hello this test", five, true},
      {"HELLO, THIS", five, true},
      {"hello", five, false},
      {"", five, false},
      {"a hello", {"hello", "world", "again"}, true},
      {"nothing", {"hello", "world", "again"}, false},
      {"anything", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes(c.heard, c.expected), c.ok) << c.heard;
}

// JSON has no infinity, so a non-finite seconds value is written as null; an unset lag is also
// null.
TEST(SelftestResultJson, WritesNullForSecondsThatAreNotFinite) {
  SelftestResult r;
  r.seconds = std::numeric_limits<float>::infinity();
  r.error = "The engine took too long.";
  EXPECT_EQ(to_json(r), json::parse(R"({"ok":false,"text":"","speakers":[],"seconds":null,
      "error":"The engine took too long.","lag":null})"));
  r.seconds = 1.5f;
  r.error.reset();
  r.ok = true;
  r.speakers = {"1", "A"};
  EXPECT_EQ(to_json(r)["seconds"], 1.5);
  EXPECT_EQ(to_json(r)["speakers"], json::parse(R"(["1","A"])"));
  EXPECT_TRUE(to_json(r)["error"].is_null());
}

// ---------------------------------------------------------------------------
// The clip

std::string chunk(const std::string& id, const std::string& body) {
  // The size is written as four little-endian bytes and counts only the body; an odd body gets one
  // zero byte of padding, so "abc" makes a 12-byte chunk whose size field says 3.
  std::string out = id;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
  out += body;
  if (body.size() % 2) out.push_back('\0');
  return out;
}

std::string format_chunk(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
  // Takes the 16-byte fmt body from a header made by make_wave_file: offset 20 skips the 12-byte
  // RIFF header and the 8-byte fmt chunk head. It then patches the channel count at byte 2, the
  // rate at bytes 4 to 7 and the bit depth at byte 14, setting only the low byte of channels and
  // bits.
  std::string wave = make_wave_file("");
  std::string fmt = wave.substr(20, 16);
  fmt[2] = static_cast<char>(channels);
  for (int i = 0; i < 4; ++i) fmt[4 + i] = static_cast<char>((rate >> (8 * i)) & 0xff);
  fmt[14] = static_cast<char>(bits);
  return chunk("fmt ", fmt);
}

std::string riff(const std::string& chunks) {
  std::string out = "RIFF";
  // The RIFF size counts the four "WAVE" bytes plus all the chunks.
  const auto size = static_cast<std::uint32_t>(chunks.size() + 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  return out + "WAVE" + chunks;
}

TEST(WaveReader, TakesOnlyTheDataChunksOwnBytes) {
  const std::string fmt = format_chunk(16000, 1, 16);
  const std::string audio = "\x01\x02\x03\x04\x05\x06";
  std::string past_end = riff(fmt + "data");
  // The data size field says 256 while only six bytes follow, so the reader must stop at the end
  // of the file.
  for (int i = 0; i < 4; ++i) past_end.push_back(static_cast<char>(i == 1 ? 1 : 0));  // 256
  past_end += audio;
  struct Case {
    const char* name;
    std::string file;
    Result<std::string> expected;
  } cases[] = {
      {"plain header", make_wave_file(audio), audio},
      {"LIST before and after the data",
       riff(fmt + chunk("LIST", "INFOISFT\x04\0\0\0sox\0") + chunk("data", audio) +
            chunk("LIST", "trailing text that is no sound")),
       audio},
      {"odd-sized chunk padded to even", riff(fmt + chunk("odd ", "abc") + chunk("data", audio)),
       audio},
      {"data size past the end is cut at the end", past_end, audio},
      {"no data chunk", riff(fmt + chunk("LIST", "x")),
       Result<std::string>::failure(std::string(kClipHasNoSound))},
      {"stereo", riff(format_chunk(16000, 2, 16) + chunk("data", audio)),
       Result<std::string>::failure(std::string(kClipWrongFormat))},
      {"44.1 kHz", riff(format_chunk(44100, 1, 16) + chunk("data", audio)),
       Result<std::string>::failure(std::string(kClipWrongFormat))},
      {"8-bit", riff(format_chunk(16000, 1, 8) + chunk("data", audio)),
       Result<std::string>::failure(std::string(kClipWrongFormat))},
      {"no format chunk", riff(chunk("data", audio)),
       Result<std::string>::failure(std::string(kClipWrongFormat))},
      {"not RIFF at all", "data" + audio,
       Result<std::string>::failure(std::string(kClipWrongFormat))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_wave_samples(c.file);
    // On a mismatch the reader's own error is printed.
    ASSERT_EQ(got.ok(), c.expected.ok()) << (got.ok() ? "" : got.error());
    if (got.ok()) {
      EXPECT_EQ(got.value(), c.expected.value());
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

TEST(TestClip, EspeakAndSoxGiveOneToEightSecondsOfSixteenKilohertzSpeech) {
  TempDir dir;
  auto clip = make_test_clip(dir.path());
  ASSERT_TRUE(clip.ok()) << clip.error();
  EXPECT_EQ(clip.value().sentence, kSelftestSentence);
  // 16 kHz, 16-bit mono is 32000 bytes a second, so the clip must hold between 32000 and 256000
  // bytes.
  const double seconds = clip.value().audio.size() / 32000.0;
  EXPECT_GE(seconds, 1.0);
  EXPECT_LE(seconds, 8.0);
  // Speech, not silence: some samples are loud.
  int loud = 0;
  const std::string& a = clip.value().audio;
  // Samples are little-endian signed 16-bit; more than 1000 samples above 3000 in magnitude rules
  // out silence.
  for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
    auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(a[i]) |
                                            static_cast<unsigned char>(a[i + 1]) << 8);
    if (std::abs(sample) > 3000) ++loud;
  }
  EXPECT_GT(loud, 1000);
}

TEST(TestClip, ReportsTheToolsSentences) {
  TempDir dir;
  ClipTools tools = default_clip_tools();
  // A failing speak step's sentence must come back word for word.
  tools.speak = [](const fs::path&, const std::string&) {
    return Status::failure("The text-to-speech program (espeak-ng) is not available.");
  };
  auto clip = make_test_clip(dir.path(), tools);
  ASSERT_FALSE(clip.ok());
  EXPECT_EQ(clip.error(), "The text-to-speech program (espeak-ng) is not available.");

  tools = default_clip_tools();
  // A convert that reports success but writes nothing leaves no file, so reading it gives the
  // system's not-found message.
  tools.convert = [](const fs::path&, const fs::path&) { return Status::success(); };
  clip = make_test_clip(dir.path(), tools);
  ASSERT_FALSE(clip.ok()) << "nothing was converted";
  EXPECT_EQ(clip.error(), "No such file or directory");
}

TEST(SelftestRunFolder, GivesEachRunItsOwnFolderAndRemovesItKeepingTheScratchFolder) {
  TempDir dir;
  const fs::path scratch = dir.path() / "harlowmere-selftest";
  fs::path first_path;
  {
    // Two runs made at once get different folders under the same scratch folder; leaving the scope
    // removes each folder with its contents, but not the scratch folder.
    auto first = SelftestRunFolder::make(scratch);
    auto second = SelftestRunFolder::make(scratch);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first.value().path(), second.value().path());
    EXPECT_EQ(first.value().path().parent_path(), scratch);
    first_path = first.value().path();
    std::ofstream(first_path / "test.wav") << "x";
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(fs::is_directory(scratch));
  EXPECT_TRUE(fs::is_empty(scratch));
}

// ---------------------------------------------------------------------------
// The whole-file test against a scripted /jobs service

FileLimits quick_file_limits() {
  // Polls every 20 ms, gives up on the whole job after 600 ms, and allows each request 5 s.
  FileLimits limits;
  limits.poll_pause = std::chrono::milliseconds(20);
  limits.total = std::chrono::milliseconds(600);
  limits.request = std::chrono::seconds(5);
  return limits;
}

// For a run that must finish: a bound a busy machine does not reach, which a
// finished job ends long before.
FileLimits finishing_file_limits() {
  FileLimits limits = quick_file_limits();
  limits.total = std::chrono::seconds(60);
  return limits;
}

TEST(FileSelftest, UploadsAWaveFileAndReadsTheLinesThatAreTexts) {
  TempDir dir;
  FakeService service("jobs", "done", dir.path() / "log");
  const std::string audio = some_audio();
  // The "done" fake finishes the job, and the result's text and speakers come from the lines the
  // fake returns.
  SelftestResult r = selftest_file_service(service.address(), "diarize=1", "VibeVoice", audio,
                                           std::string(kSelftestSentence), finishing_file_limits());
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "Hello. This is a test of the speech engine.");
  EXPECT_EQ(r.speakers, (std::vector<std::string>{"1", "2"}));
  EXPECT_GT(r.seconds, 0);

  auto log = read_log(dir.path() / "log");
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/jobs");
  // The client appends name=test.wav to the given query.
  EXPECT_EQ(log[0]["query"], "diarize=1&name=test.wav");
  // The body is the audio behind a 44-byte WAV header.
  EXPECT_EQ(log[0]["length"], audio.size() + 44);
  EXPECT_TRUE(log[0]["expect"].is_null()) << "the body is sent without waiting";
  // RIFF, size, WAVE, fmt, PCM mono 16000 Hz 32000 B/s, align 2, 16 bits, data, size
  EXPECT_EQ(log[0]["head"],
            "52494646a43e000057415645666d74201000000001000100803e0000007d0000020010006461746180"
            "3e0000");
  // The second request polls the job id that the fake returned, and the last one deletes that job.
  EXPECT_EQ(log[1]["path"], "/jobs/0123456789ab");
  EXPECT_EQ(log.back()["method"], "DELETE");
  EXPECT_EQ(log.back()["path"], "/jobs/0123456789ab");
}

TEST(FileSelftest, EndsWithTheRightSentenceWhenTheServiceFails) {
  struct Case {
    const char* scenario;
    std::string error;
  } cases[] = {
      {"error", "Could not read that audio file: bad"},
      {"error-bare", "The service could not transcribe the test sentence."},
      {"forgotten",
       "The service no longer knows the test job (it may have restarted). Try the test again."},
      {"not-json", "The service took too long."},
      {"working", "The service took too long."},
      {"refuse", "the Phonon service refused the test file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    TempDir dir;
    FakeService service("jobs", c.scenario, dir.path() / "log");
    const bool forgotten = std::string(c.scenario) == "forgotten";
    // A forgotten job gets a bound far beyond the answer's time, so only
    // polling on would reach it, however slowly the test runs.
    const FileLimits limits = forgotten ? finishing_file_limits() : quick_file_limits();
    const auto started = std::chrono::steady_clock::now();
    SelftestResult r = selftest_file_service(service.address(), "diarize=0", "the Phonon service",
                                             some_audio(), std::string(kSelftestSentence), limits);
    // Each scenario has its own sentence: a reply that is not JSON ends like a job that keeps
    // working, after the total bound, and a refusal names the service as the caller passed it.
    EXPECT_EQ(r.error, c.error);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.text.empty());
    EXPECT_TRUE(r.speakers.empty());
    if (forgotten) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
          << "a forgotten job ends the test at once";
    }
  }
}

TEST(FileSelftest, SaysWhenNothingAnswers) {
  SelftestResult r = selftest_file_service("http://127.0.0.1:" + std::to_string(free_port()),
                                           "diarize=1", "VibeVoice", some_audio(),
                                           std::string(kSelftestSentence), quick_file_limits());
  ASSERT_TRUE(r.error.has_value());
  // Nothing listens on a free port, so the error starts with the service name and continues with
  // the connection failure.
  EXPECT_EQ(r.error->rfind("Could not reach VibeVoice: ", 0), 0u) << *r.error;
}

// ---------------------------------------------------------------------------
// The live test against a fake /asr server

LiveLimits quick_live_limits() {
  // Five seconds to connect and twenty for the whole exchange.
  LiveLimits limits;
  limits.connect = std::chrono::seconds(5);
  limits.exchange = std::chrono::seconds(20);
  return limits;
}

TEST(LiveSelftest, StreamsTheClipAfterReadyAndCollectsTheFinals) {
  TempDir dir;
  FakeService server("asr", "finals", dir.path() / "log");
  // Three full 6400-byte chunks and a 1000-byte tail, so the log can show how the clip is cut.
  const std::string audio = some_audio(6400 * 3 + 1000);
  SelftestResult r =
      run_live_selftest(server.port(), audio, std::string(kSelftestSentence), quick_live_limits());
  ASSERT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.text, "Hello this is a test of everything");
  EXPECT_EQ(r.speakers, (std::vector<std::string>{"1", "A"}));
  // The fake sends a lag of 1.9; to_json widens the float to a double, hence the comparison with
  // 1.9f.
  EXPECT_EQ(r.lag, std::optional<float>(1.9f));
  EXPECT_DOUBLE_EQ(to_json(r)["lag"].get<double>(), 1.9f);
  EXPECT_TRUE(r.ok);

  auto log = read_log(dir.path() / "log");
  ASSERT_EQ(log.size(), 1u);
  const json& seen = log[0];
  EXPECT_EQ(seen["path"], "/asr?diarize=1");
  // Nothing may be sent before the server says it is ready.
  EXPECT_EQ(seen["before_ready"], 0);
  // After the clip's four chunks come ten 6400-byte chunks that the zero flags mark as silence,
  // and then a stop.
  EXPECT_EQ(seen["chunks"], json::parse("[6400,6400,6400,1000,6400,6400,6400,6400,6400,6400,"
                                        "6400,6400,6400,6400]"));
  const auto& zero = seen["zero"];
  for (std::size_t i = 0; i < zero.size(); ++i) EXPECT_EQ(zero[i], i >= 4) << i;
  EXPECT_TRUE(seen["stop"].get<bool>());
  const auto& times = seen["times"];
  // Fourteen chunks leave thirteen gaps; 45 ms each leaves room below the roughly 50 ms pause
  // between chunks.
  const double span = times.back().get<double>() - times.front().get<double>();
  EXPECT_GE(span, 13 * 0.045) << "about 50 ms after each chunk";
}

TEST(LiveSelftest, ReportsEachWayTheExchangeEnds) {
  TempDir dir;
  {
    FakeService server("asr", "close", dir.path() / "close.log");
    SelftestResult r =
        run_live_selftest(server.port(), some_audio(6400 * 5), "x", quick_live_limits());
    // A server that closes the connection gets its own sentence, and no partial text is returned.
    EXPECT_EQ(r.error, "The engine closed the connection.");
    EXPECT_TRUE(r.text.empty());
  }
  {
    FakeService server("asr", "silent", dir.path() / "silent.log");
    LiveLimits limits = quick_live_limits();
    // A silent server is cut off by a 700 ms exchange bound; the elapsed time shows the bound, not
    // the five-second one, ended the wait.
    limits.exchange = std::chrono::milliseconds(700);
    const auto started = std::chrono::steady_clock::now();
    SelftestResult r = run_live_selftest(server.port(), some_audio(), "x", limits);
    EXPECT_EQ(r.error, "The engine took too long.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_GE(r.seconds, 0.6f);
  }
}

TEST(LiveSelftest, TriesOnceSoAnEngineThatListensLaterIsRefused) {
  TempDir dir;
  const std::uint16_t port = free_port();
  // This fake starts listening on the free port only after a one-second delay.
  FakeService later("asr", "finals", dir.path() / "log", port, 1.0);
  // Only one connection attempt is made, so it reaches a port where nothing listens yet and fails.
  SelftestResult r = run_live_selftest(port, some_audio(), "x", quick_live_limits());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->rfind("Could not connect to the engine: ", 0), 0u) << *r.error;
  EXPECT_FALSE(r.ok);
}

// ---------------------------------------------------------------------------
// The commands' bodies

TEST(SelftestCommand, TwoRunsAtOnceEachUseAFolderOfTheirOwn) {
  TempDir dir;
  FakeService service("jobs", "done", dir.path() / "log");
  EngineHandle handle = make_engine_handle(EngineKind::vibevoice, dir.path() / "data",
                                           service.port(), base::Environment::from_map({}));
  SelftestOptions options;
  options.scratch_root = dir.path() / "scratch";
  options.file = finishing_file_limits();
  std::mutex mutex;
  std::set<fs::path> folders;
  auto speak = options.tools.speak;
  // Wraps the default speak step to record the folder each run writes its clip into, under a mutex
  // because both runs call it at once.
  options.tools.speak = [&](const fs::path& out, const std::string& text) {
    {
      std::lock_guard lock(mutex);
      folders.insert(out.parent_path());
    }
    return speak(out, text);
  };
  // Both runs share one handle and one set of options, so any folder shared between them would
  // show up as a single entry in the set.
  auto run = [&] { return run_selftest_command(handle, EngineInputs{}, "", options); };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value().ok) << r.value().text;
  }
  EXPECT_EQ(folders.size(), 2u);
  // After both runs, each run's folder has been removed from scratch.
  EXPECT_TRUE(fs::is_empty(dir.path() / "scratch")) << "each run removes its folder";
}

TEST(SelftestCommand, FailsBeforeAskingWhenItCannotStartTheService) {
  TempDir dir;
  EngineHandle handle =
      make_engine_handle(EngineKind::voz, dir.path(), free_port(), base::Environment::from_map({}));
  SelftestOptions options;
  options.scratch_root = dir.path() / "scratch";
  // Nothing is installed in the data folder, so starting the service fails before any request is
  // made.
  auto r = run_selftest_command(handle, EngineInputs{}, "granite", options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "The Vaz + Iru service is not installed yet, or this version of the app needs it "
            "installed again.");
}

TEST(SelftestCommand, ASpeechEngineThatIsNotInstalledFailsWithItsStartSentence) {
  TempDir dir;
  EngineHandle handle = make_engine_handle(EngineKind::speech, dir.path(), free_port(),
                                           base::Environment::from_map({}));
  SelftestOptions options;
  options.scratch_root = dir.path() / "scratch";
  EngineInputs inputs;
  inputs.glossary_file = dir.path() / "glossary.json";
  auto r = run_selftest_command(handle, inputs, "", options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The speech engine is not installed yet.");
  // The scratch folder is not created before the engine starts.
  EXPECT_FALSE(fs::exists(dir.path() / "scratch")) << "nothing is made before the start";
}

// A development copy of the speech engine whose Python is `script`: the
// start runs it in the engine's place.
EngineHandle speech_engine_running(const TempDir& dir, const std::string& script) {
  // Writes a shell script as the development copy's Python, with the owner's read, write and
  // execute bits, and points HARLOWMERE_ENGINE_DEV_DIR at it, so starting the engine runs the
  // script.
  const fs::path python = dir.path() / "dev/.venv-parakeet/bin/python";
  fs::create_directories(python.parent_path());
  std::ofstream(python) << "#!/bin/sh\n" << script << "\n";
  fs::permissions(python, fs::perms::owner_all);
  return make_engine_handle(
      EngineKind::speech, dir.path() / "data", free_port(),
      base::Environment::from_map({{"HARLOWMERE_ENGINE_DEV_DIR", (dir.path() / "dev").string()}}));
}

TEST(SelftestCommand, AnEngineThatEndsWhileStartingFailsWithItsLastLine) {
  const std::string why = "The speech model is not in the engine's folder. Install it again.";
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  // The last non-blank line, whether from stdout or stderr, is added after the fixed opening; a
  // script that says nothing gives kEngineEndedSilently.
  const Case cases[] = {
      {"its last line", "echo 'company glossary: 0 terms'; echo \"" + why + "\"; exit 1",
       "The engine stopped while starting. " + why},
      {"blank lines after it", "echo \"" + why + "\"; echo; echo '  '; exit 1",
       "The engine stopped while starting. " + why},
      {"on standard error", "echo \"" + why + "\" >&2; exit 1",
       "The engine stopped while starting. " + why},
      {"nothing said", "exit 1", std::string(kEngineEndedSilently)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EngineHandle handle = speech_engine_running(dir, c.script);
    SelftestOptions options;
    options.scratch_root = dir.path() / "scratch";
    // 2400 checks 50 ms apart allow 120 s, so the failure must come from the script ending and not
    // from the wait running out.
    options.ready_pause = std::chrono::milliseconds(50);
    options.ready_checks = 2400;
    EngineInputs inputs;
    inputs.glossary_file = dir.path() / "glossary.json";
    auto r = run_selftest_command(handle, inputs, "", options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(dir.path() / "scratch")) << "nothing is made after a failed start";
  }
}

TEST(SelftestQuery, PicksGraniteOnlyForTheExactWord) {
  // Only the exact word "granite" for voz chooses that engine and turns diarizing off; other
  // words, and the vibevoice kind, diarize, while the phonon kind does not.
  EXPECT_EQ(selftest_query(EngineKind::voz, "granite"), "engine=granite&diarize=0");
  EXPECT_EQ(selftest_query(EngineKind::voz, "Granite"), "diarize=1");
  EXPECT_EQ(selftest_query(EngineKind::voz, "voz"), "diarize=1");
  EXPECT_EQ(selftest_query(EngineKind::vibevoice, ""), "diarize=1");
  EXPECT_EQ(selftest_query(EngineKind::phonon, ""), "diarize=0");
}

// ---------------------------------------------------------------------------
// ollama_check

TEST(OllamaCheck, ListsTheNamesThatAreTextsAndOtherwiseSaysNo) {
  // A tiny fixed-answer server per case: python's http.server from a string.
  struct Case {
    const char* name;
    std::string body;
    json expected;
  } cases[] = {
      {"names",
       R"({"models":[{"name":"llama3:8b"},{"name":7},{"model":"x"},"bare",{"name":"qwen"}]})",
       json::parse(R"({"ok":true,"models":["llama3:8b","qwen"]})")},
      {"no list", R"({"version":"1"})", json::parse(R"({"ok":true,"models":[]})")},
      {"not JSON", "<html>", json::parse(R"({"ok":false,"models":[]})")},
  };
  // Only string name fields are listed; entries whose name is a number, that have no name, or are
  // bare strings are skipped. A reply with no list is still ok, while a reply that is not JSON is
  // not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // python's http.server serves the body as the file api/tags below the folder it runs in.
    std::ofstream(dir.path() / "tags") << c.body;
    fs::create_directories(dir.path() / "api");
    fs::rename(dir.path() / "tags", dir.path() / "api" / "tags");
    const std::uint16_t port = free_port();
    // exec replaces the shell with python, so the later SIGKILL reaches the server itself.
    std::string command = "cd '" + dir.path().string() +
                          "' && exec /usr/bin/python3 -m http.server --bind 127.0.0.1 " +
                          std::to_string(port) + " >/dev/null 2>&1";
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
      _exit(127);
    }
    // The check runs only once the server accepts connections on its port.
    ASSERT_TRUE(testing::wait_until([&] { return port_in_use(port); }));
    EXPECT_EQ(ollama_check("http://127.0.0.1:" + std::to_string(port)), c.expected);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

TEST(OllamaCheck, GivesUpOnSilenceAndOnAServerThatNeverAnswers) {
  const json no = json::parse(R"({"ok":false,"models":[]})");
  // Nothing listens on a free port, so the check fails without waiting.
  EXPECT_EQ(ollama_check("http://127.0.0.1:" + std::to_string(free_port())), no);

  boost::asio::io_context io;
  // The acceptor never accepts, but the system still completes connections to it, so the check
  // connects and then waits for an answer that never comes.
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ollama_check("http://127.0.0.1:" + std::to_string(mute.local_endpoint().port())), no);
  const auto took = std::chrono::steady_clock::now() - started;
  // The check must wait close to three seconds before giving up, and must not take six.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
}

}  // namespace
}  // namespace harlowmere::engine
