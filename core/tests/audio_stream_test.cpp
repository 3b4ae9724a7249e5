/*
 * End-to-end tests that start the services on a loopback port the system picks, with a scripted
 * fake capture provider, and check the audio routes over real HTTP and WebSocket connections.
 * WsClient drives one WebSocket on its own io_context and runs each asynchronous step under a
 * deadline, so a server that hangs fails the test instead of blocking it. AudioStreamTest sets the
 * host, the port and the provider before start(). Its TearDown fails any test in which the fake
 * saw a blocking call made on a runtime thread. The cases cover app lists, window pictures,
 * started messages and chunk order, takeover by a newer page, failed starts, missing providers,
 * origin checks, shutdown and the bounded send queue.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <variant>

#include "app/services.h"
#include "audio/audio_routes.h"
#include "fake_capture_provider.h"
#include "net/runtime.h"
#include "services_fixture.h"
#include "test_http_client.h"
#include "wait_until.h"

namespace harlowmere::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using testing::FakeCaptureProvider;
using testing::FakeCaptureScript;
using testing::make_request;
using testing::send_raw;

// Default deadline for each WsClient step and for waiting on provider stops.
constexpr auto kPatience = 5000ms;

// A page's WebSocket, driven one step at a time with a deadline per step.
class WsClient {
 public:
  // Text frames carry JSON control messages and binary frames carry audio chunks; text comes from
  // got_text for the message just read.
  struct Message {
    bool text = false;
    std::string data;
  };

  // Opens `target` on 127.0.0.1:port; false when the connection or the
  // upgrade failed (refused_status then holds the HTTP answer's status).
  bool open(uint16_t port, const std::string& target, const std::string& origin = "",
            std::size_t receive_buffer = 0) {
    // The socket is opened before connecting so that the receive buffer size can be set on it
    // first.
    auto& tcp = beast::get_lowest_layer(ws_);
    auto endpoint = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port);
    tcp.socket().open(asio::ip::tcp::v4());
    if (receive_buffer)
      tcp.socket().set_option(
          asio::socket_base::receive_buffer_size(static_cast<int>(receive_buffer)));
    if (step([&](auto done) { tcp.async_connect(endpoint, done); })) return false;
    if (!origin.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    }
    // When the upgrade is refused, response_ holds the HTTP answer; its status and body are kept
    // for the test, and a success resets both to 0 and empty.
    auto ec = step([&](auto done) { ws_.async_handshake(response_, "localhost", target, done); });
    refused_status = ec ? response_.result_int() : 0;
    refused_body = ec ? response_.body() : "";
    return !ec;
  }

  // The next message, or the error that ended the stream.
  std::variant<Message, beast::error_code> read(std::chrono::milliseconds limit = kPatience) {
    // A fresh buffer per call, so each read returns exactly one message.
    beast::flat_buffer buffer;
    auto ec = step([&](auto done) { ws_.async_read(buffer, done); }, limit);
    if (ec) return ec;
    return Message{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  Message expect_message() {
    auto got = read();
    // ADD_FAILURE instead of ASSERT lets the helper return an empty message and the test go on to
    // its own checks.
    if (auto* ec = std::get_if<beast::error_code>(&got)) {
      ADD_FAILURE() << "the stream ended: " << ec->message();
      return {};
    }
    return std::get<Message>(got);
  }

  // A zero error code means the closing handshake finished within the deadline.
  beast::error_code close() {
    return step([&](auto done) { ws_.async_close(websocket::close_code::normal, done); });
  }

  // Holds the peer's close frame only after a read has ended with websocket::error::closed.
  const websocket::close_reason& reason() const { return ws_.reason(); }

  int refused_status = 0;
  std::string refused_body;

 private:
  // restart is needed because an earlier run leaves the io_context stopped. On timeout the socket
  // is closed to cancel the pending operation, and run() drains its handler before returning, so
  // the handler never writes into result after this frame is gone.
  template <typename Start>
  beast::error_code step(Start start, std::chrono::milliseconds limit = kPatience) {
    std::optional<beast::error_code> result;
    io_.restart();
    start([&](beast::error_code ec, auto&&...) { result = ec; });
    io_.run_for(limit);
    if (!result) {
      beast::get_lowest_layer(ws_).close();
      io_.restart();
      io_.run();
      return asio::error::timed_out;
    }
    return *result;
  }

  // Declared before ws_, so it is built first and ws_ can be built on it.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  websocket::response_type response_;
};

// Fixture that starts the services with the shared fake provider and checks, at teardown, which
// threads called it.
class AudioStreamTest : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    vars_["HARLOWMERE_HOST"] = "127.0.0.1";
    // Other test programs probe ports at the same time: let the system pick.
    vars_["HARLOWMERE_PORT"] = "0";
    options_.capture = fake_;
    // Blocking provider calls belong on the pool, never on a runtime thread.
    fake_->forbid_threads([this] { return runtime_.on_runtime_thread(); });
  }
  // Checked after the base teardown, so provider calls made while the services shut down are
  // counted too.
  void TearDown() override {
    ServicesFixture::TearDown();
    EXPECT_EQ(fake_->forbidden_calls(), 0);
  }

  void start() {
    ServicesFixture::start();
    ASSERT_EQ(slots_.services_error.get(), "");
  }
  testing::RawResponse get(const std::string& target,
                           const std::string& headers = "Host: localhost\r\n") {
    // If the exchange fails, the test is marked failed and an empty response comes back, so the
    // later checks fail instead of crashing.
    auto res = send_raw("127.0.0.1", port(), make_request("GET", target, headers));
    EXPECT_TRUE(res) << target;
    return res.value_or(testing::RawResponse{});
  }
  // A live reference into the services' state, read while the stream is still running.
  const StreamQueueCounters& queue_counters() {
    return *slots_.services.get()->state().audio_queues;
  }

  std::shared_ptr<FakeCaptureProvider> fake_ = std::make_shared<FakeCaptureProvider>();
};

// Builds the body of a refused request, a JSON object with one "error" key.
std::string error_body(std::string_view sentence) {
  return nlohmann::json{{"error", sentence}}.dump();
}

// The call posted to the runtime runs on a runtime thread and is counted; the second runs on the
// test thread and is not, so the count is 1.
TEST_F(AudioStreamTest, ThreadCheckSeesRuntimeThreads) {
  // The check that TearDown relies on is not vacuous.
  FakeCaptureProvider other;
  other.forbid_threads([this] { return runtime_.on_runtime_thread(); });
  std::promise<void> done;
  asio::post(runtime_.io(), [&] {
    other.stop_capture(0);
    done.set_value();
  });
  done.get_future().wait();
  other.stop_capture(0);
  EXPECT_EQ(other.forbidden_calls(), 1);
}

// Each case resets the script to its defaults before applying its change, so no case inherits the
// one before it. A provider error maps to 403 and a thrown one to 500.
TEST_F(AudioStreamTest, HttpRoutesAnswerWhatTheProviderGives) {
  struct Case {
    std::string target;
    std::function<void(FakeCaptureScript&)> script;
    int status;
    std::string body;
  };
  const std::string kPermission =
      "Screen recording is not allowed for Harlowmere. Allow it in System Settings, then try "
      "again.";
  // The default script lists the two apps shown first. "bad%20id&width=1" has a bad width too, but
  // the answer names the selector, so the app is checked first.
  const Case cases[] = {
      {"/audio/apps", nullptr, 200,
       R"({"apps":[{"pid":4242,"name":"Tone Player","bundle":"com.example.TonePlayer"},)"
       R"({"pid":4343,"name":"Second App","bundle":"org.example.second-app_2"}]})"},
      {"/audio/apps", [](auto& s) { s.apps.clear(); }, 200, R"({"apps":[]})"},
      {"/audio/apps", [&](auto& s) { s.list_error = kPermission; }, 403, error_body(kPermission)},
      {"/audio/apps", [](auto& s) { s.list_throws = "The task was cancelled."; }, 500,
       error_body("The task was cancelled.")},
      {"/audio/picture?app=com.example/App", nullptr, 400, error_body(kBadAppSelector)},
      {"/audio/picture?app=%E2%80%94", nullptr, 400, error_body(kBadAppSelector)},
      {"/audio/picture?app=bad%20id&width=1", nullptr, 400, error_body(kBadAppSelector)},
      {"/audio/picture?width=", nullptr, 400, error_body(kBadPictureWidth)},
      {"/audio/picture?app=system&width=%2B", nullptr, 400, error_body(kBadPictureWidth)},
      {"/audio/picture?width=8193", nullptr, 400, error_body(kBadPictureWidth)},
      {"/audio/picture?width=1e3", nullptr, 400, error_body(kBadPictureWidth)},
      {"/audio/picture", [](auto& s) { s.picture_error = "That app has no window on screen."; },
       403, error_body("That app has no window on screen.")},
      {"/audio/picture", [](auto& s) { s.picture_throws = "The task was cancelled."; }, 500,
       error_body("The task was cancelled.")},
      {"/audio/stream?app=a/b", nullptr, 400, error_body(kBadAppSelector)},
  };
  start();
  for (const Case& c : cases) {
    fake_->update([&](FakeCaptureScript& s) {
      s = FakeCaptureScript{};
      if (c.script) c.script(s);
    });
    auto res = get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    EXPECT_EQ(res.headers["cache-control"], "no-store") << c.target;
  }
  // Refused requests never reach the provider.
  EXPECT_EQ(fake_->picture_calls().size(), 2u);
  EXPECT_TRUE(fake_->start_bundles().empty());

  // A plain GET of the stream is not an upgrade.
  auto plain = get("/audio/stream");
  EXPECT_EQ(plain.status, 426);
  EXPECT_EQ(plain.headers["upgrade"], "websocket");
}

TEST_F(AudioStreamTest, PictureCarriesThePngAndTheEncodedTitle) {
  fake_->update([](FakeCaptureScript& s) { s.title = "Notes \u2014 Draft"; });
  start();
  struct Case {
    std::string query;
    std::optional<std::string> bundle;
    std::optional<uint32_t> width;
  };
  // "%2B640" decodes to "+640", which reads as 640; "+%20+" decodes to three spaces, which trim to
  // empty, meaning all sounds.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"?app=com.example.App-1_2&width=%2B640", "com.example.App-1_2", 640},
      {"?app=system&width=16", std::nullopt, 16},
      {"?app=+%20+&width=8192", std::nullopt, 8192},  // "+" is a space in a query
  };
  for (const Case& c : cases) {
    // The Origin header is echoed in access-control-allow-origin, and X-Window-Title is exposed so
    // a page script can read it.
    auto res = get("/audio/picture" + c.query,
                   "Host: localhost\r\nOrigin: https://harlowmere.localhost\r\n");
    EXPECT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(res.body, testing::tiny_png()) << c.query;
    EXPECT_EQ(res.headers["content-type"], "image/png");
    EXPECT_EQ(res.headers["cache-control"], "no-store");
    EXPECT_EQ(res.headers["x-window-title"], "Notes %E2%80%94 Draft");
    EXPECT_EQ(res.headers["access-control-allow-origin"], "https://harlowmere.localhost");
    EXPECT_EQ(res.headers["access-control-expose-headers"], "X-Window-Title");
    // Each request makes one picture call, so the last one belongs to this case.
    auto call = fake_->picture_calls().back();
    EXPECT_EQ(call.bundle, c.bundle) << c.query;
    EXPECT_EQ(call.max_width, c.width) << c.query;
  }
}

TEST_F(AudioStreamTest, StreamSendsStartedThenEveryChunkInOrder) {
  start();
  WsClient page;
  // The encoded spaces around the bundle id are trimmed before it reaches the provider.
  ASSERT_TRUE(page.open(port(), "/audio/stream?app=%20com.example.TonePlayer%20"));
  auto first = page.expect_message();
  EXPECT_TRUE(first.text);
  EXPECT_EQ(first.data, R"({"t":"started"})");

  constexpr std::size_t kChunks = 25;
  std::vector<std::string> received;
  for (std::size_t i = 0; i < kChunks; ++i) {
    auto message = page.expect_message();
    ASSERT_FALSE(message.text);
    received.push_back(message.data);
  }
  // The fake may have made more chunks than were read, so only the first 25 of session 1 are
  // compared.
  auto delivered = fake_->chunks_of(1);
  ASSERT_GE(delivered.size(), kChunks);
  delivered.resize(kChunks);
  EXPECT_EQ(received, delivered) << "chunks lost, changed or out of order";
  EXPECT_EQ(fake_->start_bundles(),
            (std::vector<std::optional<std::string>>{"com.example.TonePlayer"}));

  EXPECT_FALSE(page.close());
  // The stop follows the close asynchronously, so the test waits for it.
  ASSERT_TRUE(fake_->wait_for_stops(1, kPatience));
  EXPECT_EQ(fake_->stops(), std::vector<uint64_t>{1});
  EXPECT_EQ(fake_->running_session(), 0u);
}

// The second page starts session 2, and the first page's socket ends.
TEST_F(AudioStreamTest, ANewerPageTakesOverAndAClosingPageStopsOnlyItsOwnSession) {
  start();
  WsClient first;
  ASSERT_TRUE(first.open(port(), "/audio/stream"));
  EXPECT_EQ(first.expect_message().data, R"({"t":"started"})");
  EXPECT_FALSE(first.expect_message().text);

  WsClient second;
  ASSERT_TRUE(second.open(port(), "/audio/stream?app=system"));
  EXPECT_EQ(second.expect_message().data, R"({"t":"started"})");

  // The provider dropped the first sink: its socket ends without further
  // messages than the chunks already on their way, and stops its old session.
  for (;;) {
    auto got = first.read();
    if (std::holds_alternative<beast::error_code>(got)) break;
    ASSERT_FALSE(std::get<WsClient::Message>(got).text);
  }
  ASSERT_TRUE(fake_->wait_for_stops(1, kPatience));
  EXPECT_EQ(fake_->stops(), std::vector<uint64_t>{1});
  EXPECT_EQ(fake_->running_session(), 2u);

  auto chunk = second.expect_message();
  EXPECT_FALSE(chunk.text);
  EXPECT_FALSE(chunk.data.empty());
  EXPECT_FALSE(second.close());
  ASSERT_TRUE(fake_->wait_for_stops(2, kPatience));
  EXPECT_EQ(fake_->stops(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(fake_->running_session(), 0u);
  // Both an empty selector and "system" start with no bundle.
  EXPECT_EQ(fake_->start_bundles(),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

// Each failed start sends one JSON error, with keys in sorted order, and then closes with no close
// code. No session starts, so none is stopped.
TEST_F(AudioStreamTest, AFailedStartSendsOnlyTheErrorAndCloses) {
  struct Case {
    std::string target;
    std::function<void(FakeCaptureScript&)> script;
    std::string message;
  };
  const Case cases[] = {
      {"/audio/stream", [](auto& s) { s.start_error = "Screen recording is not allowed."; },
       R"({"message":"Screen recording is not allowed.","t":"error"})"},
      {"/audio/stream?app=com.example.Gone", nullptr,
       R"({"message":"That app is not running. Start it, then try again.","t":"error"})"},
      {"/audio/stream", [](auto& s) { s.start_throws = "The task was cancelled."; },
       R"({"message":"The task was cancelled.","t":"error"})"},
  };
  start();
  for (const Case& c : cases) {
    fake_->update([&](FakeCaptureScript& s) {
      s = FakeCaptureScript{};
      if (c.script) c.script(s);
    });
    WsClient page;
    ASSERT_TRUE(page.open(port(), c.target)) << c.target;
    auto message = page.expect_message();
    EXPECT_TRUE(message.text);
    EXPECT_EQ(message.data, c.message);
    auto end = page.read();
    ASSERT_TRUE(std::holds_alternative<beast::error_code>(end));
    EXPECT_EQ(std::get<beast::error_code>(end), websocket::error::closed);
    EXPECT_EQ(page.reason().code, websocket::close_code::none);
  }
  EXPECT_TRUE(fake_->stops().empty());
  EXPECT_EQ(fake_->running_session(), 0u);
}

// Server mode refuses the audio routes even with a provider installed, and local mode refuses them
// without one; health reports appAudio off in both.
TEST_F(AudioStreamTest, WithoutAProviderEveryAudioRouteAnswers404) {
  struct Setup {
    std::string label;
    bool server_mode;
    bool provider;
  };
  for (const Setup& setup : {Setup{"server mode, provider installed", true, true},
                             Setup{"local mode, no provider", false, false}}) {
    if (setup.server_mode)
      vars_["HARLOWMERE_MODE"] = "server";
    else
      vars_.erase("HARLOWMERE_MODE");
    // Set before start(), so each setup starts with its own provider choice.
    options_.capture = setup.provider ? fake_ : nullptr;
    start();
    auto apps = get("/audio/apps");
    EXPECT_EQ(apps.status, 404) << setup.label;
    EXPECT_EQ(apps.body, error_body(kNoCaptureForSound)) << setup.label;
    auto picture = get("/audio/picture?app=com.example.TonePlayer");
    EXPECT_EQ(picture.status, 404) << setup.label;
    EXPECT_EQ(picture.body, error_body(kNoCaptureForPictures)) << setup.label;
    WsClient page;
    EXPECT_FALSE(page.open(port(), "/audio/stream"));
    EXPECT_EQ(page.refused_status, 404) << setup.label;
    EXPECT_EQ(page.refused_body, error_body(kNoCaptureForSound)) << setup.label;
    auto health = nlohmann::json::parse(get("/health").body);
    EXPECT_EQ(health["services"]["appAudio"]["on"], false) << setup.label;
  }
  EXPECT_EQ(fake_->list_calls(), 0);
  EXPECT_TRUE(fake_->start_bundles().empty());
  EXPECT_TRUE(fake_->picture_calls().empty());
}

// A foreign Origin gets 403 and no CORS header. A foreign Host without any Origin is refused too,
// and so is a WebSocket upgrade from a foreign Origin. None of these reach the provider, while the
// localhost development origin still streams.
TEST_F(AudioStreamTest, TheGuardKeepsForeignPagesOut) {
  start();
  const std::string foreign = "Host: localhost\r\nOrigin: https://evil.example\r\n";
  for (const char* target : {"/audio/apps", "/audio/picture"}) {
    auto res = get(target, foreign);
    EXPECT_EQ(res.status, 403) << target;
    EXPECT_FALSE(res.has("access-control-allow-origin")) << target;
  }
  EXPECT_EQ(get("/audio/apps", "Host: example.com\r\n").status, 403);

  WsClient page;
  EXPECT_FALSE(page.open(port(), "/audio/stream", "https://evil.example"));
  EXPECT_EQ(page.refused_status, 403);
  EXPECT_EQ(fake_->list_calls(), 0);
  EXPECT_TRUE(fake_->picture_calls().empty());
  EXPECT_TRUE(fake_->start_bundles().empty());

  WsClient allowed;
  EXPECT_TRUE(allowed.open(port(), "/audio/stream", "http://localhost:5173"));
  EXPECT_EQ(allowed.expect_message().data, R"({"t":"started"})");
}

// Shutdown closes an open stream with going_away and stops its session.
TEST_F(AudioStreamTest, ShutdownClosesAStreamWithGoingAway) {
  start();
  WsClient page;
  ASSERT_TRUE(page.open(port(), "/audio/stream"));
  EXPECT_EQ(page.expect_message().data, R"({"t":"started"})");
  slots_.services.get()->shutdown();
  // Chunks still queued may arrive before the close, so reads go on until the stream ends.
  for (;;) {
    auto got = page.read();
    if (auto* ec = std::get_if<beast::error_code>(&got)) {
      EXPECT_EQ(*ec, websocket::error::closed);
      break;
    }
  }
  EXPECT_EQ(page.reason().code, websocket::close_code::going_away);
  ASSERT_TRUE(fake_->wait_for_stops(1, kPatience));
  EXPECT_EQ(fake_->stops(), std::vector<uint64_t>{1});
}

TEST_F(AudioStreamTest, AStalledPageLosesOldChunksInsteadOfGrowingMemory) {
  // 16 KiB chunks as fast as they can be made: far more than the socket
  // buffers and the queue's cap together can hold.
  constexpr std::size_t kChunkBytes = 16384;
  // Eight times the queue's byte cap in chunks, plus 2000 more chunks, so the queue must overflow.
  const std::size_t total_chunks = 8 * kStreamQueueBytes / kChunkBytes + 2000;
  fake_->update([&](FakeCaptureScript& s) {
    // A quarter of the chunk's bytes in samples, so each chunk is 16384 bytes. record_chunks off
    // keeps the fake from storing them all.
    s.chunk_samples = kChunkBytes / 4;
    s.chunk_interval = std::chrono::microseconds(0);
    s.max_chunks = total_chunks;
    s.record_chunks = false;
  });
  start();
  WsClient page;
  // A 4096-byte receive buffer lets the socket absorb little, so most chunks pile up in the
  // server's queue.
  ASSERT_TRUE(page.open(port(), "/audio/stream", "", 4096));
  EXPECT_EQ(page.expect_message().data, R"({"t":"started"})");
  // The page reads nothing more. Every chunk is queued once; whatever the
  // socket did not take must have been dropped at the cap. Making 48 MB of
  // chunks took 37 s under the sanitizer on a busy machine: the bound is only
  // for a stream that stopped.
  const auto& counters = queue_counters();
  harlowmere::testing::wait_until([&] { return counters.queued >= total_chunks; }, 180s);
  // Exact equality: each chunk is counted once as queued, none twice. Some must have been dropped,
  // and the queue's peak never passed the cap.
  ASSERT_EQ(counters.queued, total_chunks);
  EXPECT_GT(counters.dropped, 0u);
  EXPECT_LE(counters.peak_bytes, kStreamQueueBytes);
}

}  // namespace
}  // namespace harlowmere::core
