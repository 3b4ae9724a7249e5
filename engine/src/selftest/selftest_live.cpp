// The live self-test: one WebSocket client of the speech engine's /asr.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/json.h"
#include "base/text.h"
#include "selftest/selftest.h"

namespace harlowmere::engine {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Socket = websocket::stream<beast::tcp_stream>;

// Every awaited operation hands back its error code in a tuple instead of throwing, so each
// failure can become a sentence in the result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// 0.2 s of 16 kHz 16-bit audio.
constexpr std::size_t kChunkBytes = 6400;
// After the clip, 10 chunks of zero bytes follow: 10 × 0.2 s is 2 s of silent samples before
// "stop".
constexpr int kSilentChunks = 10;

// State shared by run_exchange, the detached send_clip and the deadline handler. All of them run
// on the one io_context thread that run_live_selftest drives, so they share it without locks. The
// shared_ptr keeps it alive for whichever finishes last. `audio` is a reference, which holds
// because run_live_selftest blocks until io.run returns.
struct Exchange {
  Socket ws;
  Clock::time_point start;
  LiveLimits limits;
  const std::string& audio;
  std::vector<std::string> finals;
  std::vector<std::string> speakers;
  std::optional<std::string> error;
  std::optional<float> lag;
  // Set when "done" arrives; it stops the sender after its current pause and makes the deadline
  // handler do nothing.
  bool done = false;
  // Set just before the deadline closes the socket, so that the read loop reports the failed read
  // as a timeout.
  bool timed_out = false;
  // Lets only the first "ready" start a sender.
  bool sending = false;

  Exchange(asio::io_context& io, const LiveLimits& l, const std::string& a)
      : ws(io), start(Clock::now()), limits(l), audio(a) {}
};

// The three codes that mean the peer ended the connection, as opposed to some other failure.
bool connection_closed(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == beast::http::error::end_of_stream;
}

// Sends the clip in 6400-byte slices with the last one shorter: 16000 bytes go as 6400, 6400 and
// 3200. Each write is followed by chunk_pause. A failed write ends sending without an error of its
// own; the read loop in run_exchange reports the broken connection.
asio::awaitable<void> send_clip(std::shared_ptr<Exchange> x) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto send_binary = [&](const char* data, std::size_t size) -> asio::awaitable<bool> {
    // Set before every write, because the final "stop" turns the stream to text frames.
    x->ws.binary(true);
    auto [ec, n] = co_await x->ws.async_write(asio::buffer(data, size), kTuple);
    if (ec) co_return false;
    pause.expires_after(x->limits.chunk_pause);
    auto [waited] = co_await pause.async_wait(kTuple);
    // Continues only when the pause ran its full length and "done" has not arrived.
    co_return !waited && !x->done;
  };
  for (std::size_t at = 0; at < x->audio.size(); at += kChunkBytes) {
    if (!co_await send_binary(x->audio.data() + at, std::min(kChunkBytes, x->audio.size() - at))) {
      co_return;
    }
  }
  const std::string silence(kChunkBytes, '\0');
  for (int i = 0; i < kSilentChunks; ++i) {
    if (!co_await send_binary(silence.data(), silence.size())) co_return;
  }
  // "stop" goes as a text frame; its outcome is not checked, and the read loop keeps waiting for
  // "done".
  x->ws.text(true);
  (void)co_await x->ws.async_write(asio::buffer(std::string_view("stop")), kTuple);
}

// Handles one text message from the engine; true at "done".
bool take_message(const std::shared_ptr<Exchange>& x, const std::string& text) {
  // Text that does not give a JSON object, or whose "type" is missing or not a string, is skipped.
  json message = base::parse_json(text);
  if (!message.is_object()) return false;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return false;
  const std::string kind = type->get<std::string>();
  // Only the first "ready" counts: its "lag" is kept when it is a number, and the sender starts.
  if (kind == "ready" && !x->sending) {
    if (auto lag = message.find("lag"); lag != message.end() && lag->is_number()) {
      x->lag = lag->get<float>();
    }
    x->sending = true;
    // The sender runs detached on the socket's executor, so reading goes on while it writes. Beast
    // allows one read and one write in flight at once.
    asio::co_spawn(x->ws.get_executor(), send_clip(x), asio::detached);
  } else if (kind == "final") {
    if (auto t = message.find("text"); t != message.end() && t->is_string()) {
      x->finals.emplace_back(base::trim_white_space(t->get<std::string>()));
    }
    // Any non-null speaker value is taken. Its JSON text is stripped of surrounding quotes, so
    // "S1" gives S1 and the number 2 gives "2"; a value made only of quotes gives an empty label.
    if (auto s = message.find("speaker"); s != message.end() && !s->is_null()) {
      std::string label = s->dump();
      const auto first = label.find_first_not_of('"');
      const auto last = label.find_last_not_of('"');
      label = first == std::string::npos ? std::string() : label.substr(first, last - first + 1);
      // Keeps each label once, in order of first appearance.
      if (std::find(x->speakers.begin(), x->speakers.end(), label) == x->speakers.end()) {
        x->speakers.push_back(label);
      }
    }
  } else if (kind == "done") {
    return true;
  }
  return false;
}

asio::awaitable<void> run_exchange(std::shared_ptr<Exchange> x, std::uint16_t port) {
  auto& stream = beast::get_lowest_layer(x->ws);
  // The stream's expiry is set once, so a single `connect` limit covers both the TCP connect and
  // the handshake.
  stream.expires_after(x->limits.connect);
  auto [connected] = co_await stream.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  beast::error_code ec = connected;
  if (!ec) {
    auto [shaken] = co_await x->ws.async_handshake("127.0.0.1:" + std::to_string(port),
                                                   "/asr?diarize=1", kTuple);
    ec = shaken;
  }
  if (ec == beast::error::timeout) {
    x->error = "The engine did not answer in time.";
    co_return;
  }
  if (ec) {
    x->error = "Could not connect to the engine: " + ec.message();
    co_return;
  }
  // The stream's own timer is cleared after the handshake; from here only the whole-exchange
  // deadline below applies.
  stream.expires_never();

  // One deadline for the whole exchange, however many messages it takes.
  asio::steady_timer deadline(co_await asio::this_coro::executor, x->limits.exchange);
  // A cancelled wait or a finished exchange does nothing. Otherwise closing the socket makes the
  // pending read fail, and timed_out has already been set so that failure reads as a timeout.
  deadline.async_wait([x](const beast::error_code& waited) {
    if (waited || x->done) return;
    x->timed_out = true;
    beast::get_lowest_layer(x->ws).socket().close();
  });

  beast::flat_buffer buffer;
  while (true) {
    // Cleared each turn so that the buffer holds only the message just read.
    buffer.clear();
    auto [read, n] = co_await x->ws.async_read(buffer, kTuple);
    if (read) {
      if (x->timed_out) {
        x->error = "The engine took too long.";
      } else if (connection_closed(read)) {
        x->error = "The engine closed the connection.";
      } else {
        x->error = "The engine connection failed: " + read.message();
      }
      break;
    }
    // Binary messages from the engine are ignored.
    if (!x->ws.got_text()) continue;
    if (take_message(x, beast::buffers_to_string(buffer.data()))) {
      x->done = true;
      break;
    }
  }
  // Cancelling the deadline and closing the socket leave nothing pending. A sender that is still
  // running fails its next write, so io.run can return.
  deadline.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(x->ws).socket().close(ignored);
}

}  // namespace

// Blocks on io.run until the exchange, the deadline and the sender have all finished. Finals are
// joined with single spaces: ["Hello.", "This is a test"] gives "Hello. This is a test". With an
// error, text and speakers stay empty and lag stays unset.
SelftestResult run_live_selftest(std::uint16_t port, const std::string& audio,
                                 const std::string& sentence, const LiveLimits& limits) {
  asio::io_context io;
  auto exchange = std::make_shared<Exchange>(io, limits, audio);
  asio::co_spawn(io, run_exchange(exchange, port), asio::detached);
  io.run();

  SelftestResult result;
  result.seconds = std::chrono::duration<float>(Clock::now() - exchange->start).count();
  if (exchange->error) {
    result.error = exchange->error;
    return result;
  }
  for (std::size_t i = 0; i < exchange->finals.size(); ++i) {
    if (i > 0) result.text += ' ';
    result.text += exchange->finals[i];
  }
  result.speakers = exchange->speakers;
  result.lag = exchange->lag;
  result.ok = passes(result.text, expected_words(sentence));
  return result;
}

}  // namespace harlowmere::engine
