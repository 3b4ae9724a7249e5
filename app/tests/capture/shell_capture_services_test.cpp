// The shell's capture plugged into the local services, driven by a real
// WebSocket client on /audio/stream.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

#include "capture/capture_texts.h"
#include "capture/shell_capture.h"
#include "capture/synthetic_capture_backend.h"
#include "services_fixture.h"

namespace harlowmere::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// A page's stream socket. Reads give up after 5 s, so a test never hangs.
class PageSocket {
 public:
  // One read's outcome: either a message with whether it was text, or the stream's end with the
  // error's text in data.
  struct Message {
    bool ended = false;  // the stream ended instead
    bool text = false;
    std::string data;
  };

  explicit PageSocket(uint16_t port) {
    ws_.next_layer().connect({asio::ip::address_v4::loopback(), port});
    // SO_RCVTIMEO on the raw socket makes a blocked read fail after 5 s; read() then reports that
    // failure as the stream's end.
    timeval limit{5, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  void open(const std::string& target) { ws_.handshake("localhost", target); }

  Message read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    // Any read error, a timeout or the server's close alike, is reported as ended.
    if (ec) return {true, false, ec.message()};
    return {false, ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }
  // Reads `count` binary messages; false when the stream ended first.
  bool read_chunks(int count) {
    for (int i = 0; i < count; ++i) {
      Message m = read();
      // A text message among the chunks means the server sent a status instead of audio, so it
      // counts as the stream stopping.
      if (m.ended || m.text) return false;
    }
    return true;
  }
  void close() {
    beast::error_code ec;
    // The error is ignored because the server may already have closed its side.
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  // io_ is declared before ws_ so it is built first and outlives the stream that uses it.
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

class ShellCaptureServices : public core::testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    vars_["HARLOWMERE_HOST"] = "127.0.0.1";
    // Port 0 lets the system choose a free port, which port() then reports.
    vars_["HARLOWMERE_PORT"] = "0";
    // The capture must be set in the options before start() so /audio/stream uses this
    // ShellCapture and its synthetic backend.
    options_.capture = capture_;
    start();
    ASSERT_EQ(slots_.services_error.get(), "");
  }
  // Waits until the backend runs `count` streams.
  bool wait_for_streams(int count) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls every 10 ms for up to 5 s, since backend streams stop some time after a socket closes.
    while (backend_->running_streams() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::shared_ptr<platform::SyntheticCaptureBackend> backend_ =
      std::make_shared<platform::SyntheticCaptureBackend>();
  std::shared_ptr<ShellCapture> capture_ = std::make_shared<ShellCapture>(backend_);
};

TEST_F(ShellCaptureServices, ASecondStreamEndsTheFirstAndTheFirstClosingLeavesItRunning) {
  PageSocket first(port());
  first.open("/audio/stream?app=com.example.TonePlayer");
  EXPECT_EQ(first.read().data, R"({"t":"started"})");
  ASSERT_TRUE(first.read_chunks(3));

  PageSocket second(port());
  second.open("/audio/stream?app=org.example.second-app_2");
  EXPECT_EQ(second.read().data, R"({"t":"started"})");
  // The first stream's queue ends once its capture is replaced.
  PageSocket::Message m;
  // Reads past chunks already queued for the first page until its stream ends; a text message also
  // stops the loop and then fails the check.
  do {
    m = first.read();
  } while (!m.ended && !m.text);
  EXPECT_TRUE(m.ended);
  first.close();

  ASSERT_TRUE(second.read_chunks(10)) << "the second stream stopped when the first closed";
  // Sessions count from 1, so the second page holds session 2; the first page closing with session
  // 1 must not stop it.
  EXPECT_EQ(capture_->state().running_session(), 2u);
  second.close();
  EXPECT_TRUE(wait_for_streams(0));
}

TEST_F(ShellCaptureServices, AnAppThatIsNotRunningGetsTheSentenceAndNothingRuns) {
  PageSocket page(port());
  page.open("/audio/stream?app=org.example.gone");
  auto m = page.read();
  EXPECT_TRUE(m.text);
  EXPECT_EQ(m.data, nlohmann::json({{"message", kAppNotRunning}, {"t", "error"}}).dump());
  // After the error message the server ends the stream.
  EXPECT_TRUE(page.read().ended);
  EXPECT_EQ(backend_->running_streams(), 0);
  EXPECT_FALSE(capture_->state().running_session().has_value());
}

}  // namespace
}  // namespace harlowmere::app
