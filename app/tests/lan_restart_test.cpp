#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop_test_support.h"
#include "fake_capture_provider.h"

namespace harlowmere::app::testing {
namespace {

// A WebSocket peer that upgrades and then never reads again: the slowest
// follower a restart can meet.
class SilentSocket {
 public:
  SilentSocket(std::uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    upgraded_ = head.starts_with("HTTP/1.1 101");
  }
  ~SilentSocket() { ::close(fd_); }
  bool upgraded() const { return upgraded_; }

 private:
  int fd_ = -1;
  bool upgraded_ = false;
};

class LanRestart : public DesktopTest {};

// With a presenter, a viewer and an application's sound streaming to peers
// that stop reading, the menu's LAN item restarts the services within the
// services' stop bound and the menu answers right after.
TEST_F(LanRestart, ReturnsWithinTheBoundWithFollowersConnected) {
  auto capture = std::make_shared<core::testing::FakeCaptureProvider>();
  capture_ = capture;
  start();
  const auto port = backend_->services.services.get()->state().config->port;
  SilentSocket presenter(port, "/ws/room-0001?role=publisher&key=0123456789abcdef");
  SilentSocket viewer(port, "/ws/room-0001?role=viewer");
  SilentSocket audio(port, "/audio/stream?app=com.example.TonePlayer");
  ASSERT_TRUE(presenter.upgraded() && viewer.upgraded() && audio.upgraded());
  ASSERT_TRUE(capture->wait_for_chunks(1, 20, std::chrono::seconds(5)));

  const auto clicked = std::chrono::steady_clock::now();
  shell_->click_menu_item("lan");
  (void)shell_->windows();  // answered once the click's handler has returned
  const auto took = std::chrono::steady_clock::now() - clicked;
  EXPECT_LT(took, core::ServicesOptions{}.stop_wait + std::chrono::seconds(3));

  auto restarted = backend_->services.services.get();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->state().config->host, "0.0.0.0");
  EXPECT_TRUE(capture->wait_for_stops(1, std::chrono::seconds(5)))
      << "the old stream's capture ends with its socket";

  (void)shell_->hide("panel");
  shell_->click_menu_item("setup");
  EXPECT_TRUE(shell_->window("panel")->visible);
}

}  // namespace
}  // namespace harlowmere::app::testing
