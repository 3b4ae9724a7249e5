#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/services.h"
#include "net/connection_registry.h"
#include "net/runtime.h"
#include "net/websocket_upgrade.h"
#include "relay/relay.h"
#include "relay/relay_socket.h"
#include "relay_test_support.h"
#include "services_fixture.h"
#include "test_http_client.h"
#include "wait_until.h"

namespace harlowmere::core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using tcp = asio::ip::tcp;

constexpr const char* kKey = "0123456789abcdef";

// What a client saw next: a text, or the end with its close code and reason
// (code 0 when the connection ended without a close frame).
struct Event {
  bool closed = false;
  std::string text;
  int code = 0;
  std::string reason;

  json message() const { return json::parse(text); }
  std::string close() const { return std::to_string(code) + " " + reason; }
};

// A blocking WebSocket client with a read time limit, as any presenter or
// follower program would be.
class Client {
 public:
  // Connects to 127.0.0.1:port (or from `from` when given) with `target`.
  bool open(uint16_t port, const std::string& target, const std::string& host = "localhost",
            const std::string& origin = "", const std::string& connect_to = "127.0.0.1",
            const std::string& from = "", int receive_buffer = 0) {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4(), ec);
    if (!from.empty()) socket.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
    if (receive_buffer > 0) {
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                   sizeof receive_buffer);
    }
    timeval limit{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    socket.connect(tcp::endpoint(asio::ip::make_address(connect_to), port), ec);
    if (ec) return false;
    fd_ = socket.native_handle();
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws_.read_message_max(1 << 24);
    ws_.handshake(host, target, ec);
    return !ec;
  }
  Event next() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      Event end;
      end.closed = true;
      if (ec == websocket::error::closed) {
        end.code = ws_.reason().code;
        end.reason = std::string(ws_.reason().reason.c_str());
      }
      return end;
    }
    return Event{false, beast::buffers_to_string(buffer.data()), 0, ""};
  }
  json next_message() {
    Event e = next();
    EXPECT_FALSE(e.closed) << e.close();
    return e.closed ? json() : e.message();
  }
  bool send(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }
  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  // Ends the connection under a reader blocked in another thread.
  void shut_down_from_outside() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  int fd_ = -1;
};

class RelaySocketTest : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    vars_["HARLOWMERE_PORT"] = "0";
  }
  void start() {
    ServicesFixture::start();
    ASSERT_EQ(slots_.services_error.get(), "");
  }
  Relay& relay() { return *slots_.services.get()->state().relay; }

  std::unique_ptr<Client> connect(const std::string& target, const std::string& origin = "",
                                  const std::string& host = "localhost") {
    auto client = std::make_unique<Client>();
    EXPECT_TRUE(client->open(port(), target, host, origin)) << target;
    return client;
  }
  // A presenter that has read its "info".
  std::unique_ptr<Client> presenter(const std::string& room, const std::string& query = "") {
    auto client = connect("/ws/" + room + "?role=publisher&key=" + kKey + query);
    EXPECT_EQ(client->next_message()["t"], "info");
    return client;
  }
};

TEST_F(RelaySocketTest, RefusalsCloseWithTheirCodeAndReason) {
  vars_["HARLOWMERE_ALLOWED_ORIGINS"] = "https://allowed.example";
  start();
  auto open_room = presenter("room-0001");
  const std::string pub = std::string("?role=publisher&key=") + kKey;
  struct Case {
    std::string target;
    std::string origin;
    std::string want_first;  // first text, or "" for none
    std::string want_close;  // "" when admitted
  } cases[] = {
      {"/ws/short", "", "", "4400 bad room"},
      {"/ws/" + std::string(65, 'a'), "", "", "4400 bad room"},
      {"/ws/room.0001", "", "", "4400 bad room"},
      {"/ws/bad" + pub, "https://evil.example", "", "4400 bad room"},
      {"/ws/room-0002", "", R"({"t":"wait"})", "4404 no such room yet"},
      {"/ws/room-0002?role=Publisher&key=" + std::string(kKey), "", R"({"t":"wait"})",
       "4404 no such room yet"},
      {"/ws/room-0002?role=publisher&key=012345678901234", "", "",
       "4401 a key of at least 16 characters is needed"},
      {"/ws/room-0001?role=publisher&key=fedcba9876543210", "", "", "4401 wrong key"},
      {"/ws/room-0002" + pub, "https://evil.example", "",
       "4403 this page is not allowed to publish"},
      {"/ws/room-0002" + pub, "https://allowed.example", "info", ""},
      {"/ws/room-0003" + pub, "http://localhost", "info", ""},
      {"/ws/room%2D0004" + pub, "", "info", ""},
  };
  for (const auto& c : cases) {
    auto client = connect(c.target, c.origin);
    if (c.want_close.empty()) {
      json first = client->next_message();
      EXPECT_EQ(first["t"], c.want_first) << c.target;
      if (c.target.starts_with("/ws/room%2D0004")) {
        EXPECT_EQ(first["room"], "room-0004");
      }
      continue;
    }
    Event e = client->next();
    if (!c.want_first.empty()) {
      EXPECT_EQ(e.text, c.want_first) << c.target;
      e = client->next();
    }
    EXPECT_TRUE(e.closed) << c.target << " got " << e.text;
    EXPECT_EQ(e.close(), c.want_close) << c.target;
  }
}

TEST_F(RelaySocketTest, PresenterAndViewersFollowTheProtocol) {
  start();
  auto pres = presenter("room-0001", "&pin=1234");
  auto wrong = connect("/ws/room-0001?pin=9");
  EXPECT_EQ(wrong->next().text, R"({"bad":true,"need":"pin","t":"auth"})");
  EXPECT_EQ(wrong->next().close(), "4403 pin needed");

  auto viewer = connect("/ws/room-0001?role=viewer&pin=1234");
  json snapshot = viewer->next_message();
  EXPECT_EQ(snapshot["t"], "snapshot");
  EXPECT_EQ(snapshot["needsPin"], true);
  EXPECT_EQ(pres->next_message(), (json{{"t", "viewers"}, {"n", 1}}));

  ASSERT_TRUE(pres->send(R"({"t":"bubble","id":"a","text":"hello","speaker":"1","color":2.5})"));
  ASSERT_TRUE(pres->send("not json"));
  ASSERT_TRUE(pres->send(R"({"t":"live","speaker":"2","text":"now"})"));
  EXPECT_EQ(
      viewer->next().text,
      R"({"color":2,"id":"a","name":"","speaker":"1","t":"bubble","text":"hello","time":""})");
  EXPECT_EQ(viewer->next().text, R"({"color":0,"name":"","speaker":"2","t":"live","text":"now"})");

  // A late viewer starts from the stored state.
  auto late = connect("/ws/room-0001?pin=1234");
  json late_snapshot = late->next_message();
  EXPECT_EQ(late_snapshot["bubbles"].size(), 1u);
  EXPECT_EQ(late_snapshot["live"]["text"], "now");
  EXPECT_EQ(pres->next_message()["n"], 2);
  late->close();
  EXPECT_EQ(pres->next_message(), (json{{"t", "viewers"}, {"n", 1}}));

  // A 40,000-byte message is ignored; a 70,000-byte one ends the presenter.
  ASSERT_TRUE(pres->send(R"({"t":"live","text":")" + std::string(40000, 'a') + "\"}"));
  ASSERT_TRUE(pres->send(R"({"t":"clear"})"));
  EXPECT_EQ(viewer->next().text, R"({"t":"clear"})");
  pres->send(R"({"t":"live","text":")" + std::string(70000, 'a') + "\"}");
  EXPECT_EQ(viewer->next().text, R"({"state":"stopped","t":"meta","title":""})");

  // Taking over: the newer presenter wins, the older one hears why.
  auto first = presenter("room-0001");
  auto second = presenter("room-0001");
  Event replaced = first->next();
  EXPECT_EQ(replaced.close(), "4409 another presenter took over");
  EXPECT_EQ(relay().room_count(), 1u);
}

TEST_F(RelaySocketTest, ViewersOnEveryShardGetEveryMessageInOrder) {
  start();
  auto pres = presenter("room-0001");
  // Connections go to the runtime's shards in turn, so these viewers sit on
  // the presenter's own shard and on the others.
  std::vector<std::unique_ptr<Client>> viewers;
  for (int i = 0; i < 5; ++i) {
    viewers.push_back(connect("/ws/room-0001?role=viewer"));
    EXPECT_EQ(viewers.back()->next_message()["t"], "snapshot");
    EXPECT_EQ(pres->next_message()["n"], i + 1);
  }
  constexpr int kMessages = 50;  // within the presenter's allowance
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(pres->send(R"({"t":"live","speaker":"1","text":"m)" + std::to_string(i) + "\"}"));
  }
  for (std::size_t v = 0; v < viewers.size(); ++v) {
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_EQ(viewers[v]->next_message()["text"], "m" + std::to_string(i)) << "viewer " << v;
    }
  }
}

TEST_F(RelaySocketTest, FollowAddressUsesTheHostHeaderPort) {
  start();
  std::string target = std::string("/ws/room-0001?role=publisher&key=") + kKey;
  auto with_port = connect(target, "", "localhost:8781");
  EXPECT_EQ(with_port->next_message()["urls"],
            json::array({"http://127.0.0.1:8781/follow/room-0001"}));
  auto without = connect(target, "", "localhost");
  EXPECT_EQ(without->next_message()["urls"],
            json::array({"http://127.0.0.1:" + std::to_string(port()) + "/follow/room-0001"}));
}

TEST_F(RelaySocketTest, ViewerPinIsCutToThirtyTwoCharacters) {
  start();
  std::string pin(32, '7');
  auto pres = presenter("room-0001", "&pin=" + pin);
  auto viewer = connect("/ws/room-0001?pin=" + pin + "88888888");
  EXPECT_EQ(viewer->next_message()["t"], "snapshot");
}

TEST_F(RelaySocketTest, PlainGetIsRefused) {
  start();
  auto res = testing::send_raw("127.0.0.1", port(), testing::make_request("GET", "/ws/room-0001"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 426);
}

TEST_F(RelaySocketTest, OddCharactersInTheQuerySpoilOnlyTheirOwnPair) {
  start();
  auto pres = presenter("room-0001", "&pin=1234");
  for (std::string odd : {"|", "^", "{", "}", "`", "\\", "%", "%zz", "100%"}) {
    auto publisher = connect("/ws/room-0002?x=" + odd + "&role=publisher&key=" + kKey +
                             "&y=" + odd + "&pin=5678");
    json info = publisher->next_message();
    EXPECT_EQ(info["t"], "info") << odd;
    auto viewer = connect("/ws/room-0002?role=viewer&note=" + odd + "&pin=5678");
    EXPECT_EQ(viewer->next_message()["t"], "snapshot") << odd;
    // The odd pair itself is taken as it came.
    auto odd_pin = connect("/ws/room-0001?pin=" + odd);
    EXPECT_EQ(odd_pin->next().text, R"({"bad":true,"need":"pin","t":"auth"})") << odd;
  }
}

TEST_F(RelaySocketTest, WrongPinsLockOutOnlyTheGuessingAddress) {
  start();
  auto pres = presenter("room-0001", "&pin=1234");
  auto from = [&](const std::string& ip, const std::string& pin) {
    Client client;
    EXPECT_TRUE(client.open(port(), "/ws/room-0001?pin=" + pin, "localhost", "", "127.0.0.1", ip));
    Event e = client.next();
    while (!e.closed && e.text.find("snapshot") == std::string::npos) e = client.next();
    return e.closed ? e.close() : std::string("snapshot");
  };
  for (uint32_t i = 0; i < kWrongPinLimit; ++i) {
    ASSERT_EQ(from("127.0.0.2", std::to_string(5000 + i)), "4403 pin needed") << i;
  }
  EXPECT_EQ(from("127.0.0.2", "1234"), "4429 too many wrong pins, try again later");
  EXPECT_EQ(from("127.0.0.1", "1234"), "snapshot");
  EXPECT_EQ(from("127.0.0.1", "0000"), "4403 pin needed");
}

TEST_F(RelaySocketTest, LocalPresentersMustUseALocalHostName) {
  start();
  const std::string target = std::string("/ws/room-0001?role=publisher&key=") + kKey;
  const std::string at = ":" + std::to_string(port());
  struct Case {
    std::string host;
    std::string want;  // the first message's type, or the close
  } cases[] = {
      {"rebind.example" + at, "4403 publishing is only allowed from this computer"},
      {"127.0.0.1.nip.example" + at, "4403 publishing is only allowed from this computer"},
      {"LocalHost" + at, "info"},
      {"127.0.0.1" + at, "info"},
      {"[::1]" + at, "info"},
  };
  for (const auto& c : cases) {
    // The page comes from the same name, so the origin rule alone admits it.
    auto client = connect(target, "http://" + c.host, c.host);
    Event e = client->next();
    EXPECT_EQ(e.closed ? e.close() : e.message()["t"].get<std::string>(), c.want) << c.host;
  }
}

TEST_F(RelaySocketTest, RestartClosesOpenSocketsWithGoingAway) {
  // A restart that waited for the sockets to close by themselves would take
  // the whole stop wait; closing them takes a small part of it even on a
  // busy machine or under a sanitizer.
  options_.stop_wait = std::chrono::seconds(30);
  start();
  auto pres = presenter("room-0001");
  auto viewer = connect("/ws/room-0001");
  EXPECT_EQ(viewer->next_message()["t"], "snapshot");
  // Both keep reading, as followers do, so they answer the close at once.
  // What may come before it: the presenter's viewer count, and the viewer's
  // "stopped" meta when the presenter's socket closes ahead of its own.
  auto until_closed = [](Client& client) {
    Event e = client.next();
    while (!e.closed) e = client.next();
    return e;
  };
  auto viewer_end = std::async(std::launch::async, [&] { return until_closed(*viewer); });
  auto presenter_end = std::async(std::launch::async, [&] { return until_closed(*pres); });
  auto began = std::chrono::steady_clock::now();
  start();
  EXPECT_LT(std::chrono::steady_clock::now() - began, options_.stop_wait / 3);
  EXPECT_EQ(viewer_end.get().close(), "1001 the services are stopping");
  EXPECT_EQ(presenter_end.get().close(), "1001 the services are stopping");
  EXPECT_EQ(relay().room_count(), 0u);  // a new relay starts empty
}

// The services' own network address, for connecting from "another device".
std::string network_address() {
  auto urls = follow_urls(1, "x", false);
  if (urls.empty()) return "";
  std::string url = urls[0].substr(7);
  return url.substr(0, url.find(':'));
}

TEST_F(RelaySocketTest, NetworkPeersFollowButPublishOnlyInServerMode) {
  std::string ip = network_address();
  if (ip.empty()) GTEST_SKIP() << "this machine has no network address";
  vars_["HARLOWMERE_HOST"] = "0.0.0.0";
  start();
  ASSERT_TRUE(relay().open_test_room().ok());
  std::string pub = std::string("?role=publisher&key=") + kKey;

  Client remote_presenter;
  ASSERT_TRUE(remote_presenter.open(port(), "/ws/room-0001" + pub, "localhost", "", ip, ip));
  EXPECT_EQ(remote_presenter.next().close(), "4403 publishing is only allowed from this computer");

  Client remote_viewer;
  ASSERT_TRUE(remote_viewer.open(port(), "/ws/" + std::string(kTestRoomId), "x", "", ip, ip));
  EXPECT_EQ(remote_viewer.next_message()["t"], "snapshot");
  auto local_viewer = connect("/ws/" + std::string(kTestRoomId));
  EXPECT_EQ(local_viewer->next_message()["t"], "snapshot");
  EXPECT_EQ(relay().test_room_remote_viewers(), 1u);

  vars_["HARLOWMERE_MODE"] = "server";
  start();
  Client server_presenter;
  ASSERT_TRUE(server_presenter.open(port(), "/ws/room-0001" + pub, "localhost", "", ip, ip));
  EXPECT_EQ(server_presenter.next_message()["t"], "info");
  // The overlay follows only rooms presented from this computer.
  auto local_flag = [&] {
    std::optional<bool> local;
    relay().next_room_summary([&](const RoomListing& l) {
      if (l.room == "room-0001") local = l.local;
    });
    return local;
  };
  EXPECT_EQ(local_flag(), false);
  auto local_presenter = connect("/ws/room-0001" + pub);
  EXPECT_EQ(local_presenter->next_message()["t"], "info");
  EXPECT_EQ(local_flag(), true);
}

// Relay sockets with their own options, served without the rest of the
// services: accepts one connection at a time and hands it to relay_upgrade.
class RelayOnlyServer {
 public:
  RelayOnlyServer(Runtime& runtime, RelaySocketOptions options)
      : runtime_(runtime), options_(options) {
    ServicesConfig config;
    state_ = ServicesState::create(config);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  Relay& relay() { return *state_.relay; }

  // Accepts the next connection and starts its relay socket; a small
  // `send_buffer` makes the server's writes wait for the reader.
  void serve_one(int send_buffer = 0) {
    beast::tcp_stream stream(runtime_.io().get_executor());
    acceptor_.accept(stream.socket());
    if (send_buffer > 0) {
      stream.socket().set_option(asio::socket_base::send_buffer_size(send_buffer));
    }
    beast::flat_buffer buffer;
    BeastRequest req;
    beast::http::read(stream, buffer, req);
    HttpRequest request;
    request.method = "GET";
    request.target = std::string(req.target());
    for (const auto& field : req) request.headers.add(field.name_string(), field.value());
    request.peer = PeerAddress::v4_address({127, 0, 0, 1});
    request.websocket_upgrade = websocket::is_upgrade(req);
    std::string path = request.target.substr(0, request.target.find('?'));
    RouteParams params{{"room", path.substr(4)}};
    HttpResponse res = relay_upgrade(state_.relay, *state_.config, request, params, options_);
    WebSocketUpgrade upgrade(WsStream(std::move(stream)), std::move(req), registry_, request.peer);
    res.upgrade(upgrade);
  }

 private:
  Runtime& runtime_;
  RelaySocketOptions options_;
  ServicesState state_;
  std::shared_ptr<ConnectionRegistry> registry_ = std::make_shared<ConnectionRegistry>();
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
};

// How many viewers share the server's one shard: with two or more, a fan-out
// sends to them in one batch, whose sends the full sockets refuse or take in
// part, and each must go on exactly as after a direct send.
// The grace and idle limits are far beyond the test's run, however slow the
// machine: the viewers stop reading only while the test publishes.
class RelaySlowReaderTest : public ::testing::TestWithParam<int> {
 protected:
  static RelaySocketOptions patient() {
    RelaySocketOptions options;
    options.close_grace = std::chrono::minutes(10);
    options.idle_timeout = std::chrono::minutes(10);
    return options;
  }
};

INSTANTIATE_TEST_SUITE_P(Relay, RelaySlowReaderTest, ::testing::Values(1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "Viewers"; });

TEST_P(RelaySlowReaderTest, ViewerThatFallsBehindIsClosedToReconnect) {
  Runtime runtime{1, 1};
  RelayOnlyServer server(runtime, patient());
  ASSERT_TRUE(server.relay().open_test_room().ok());
  std::vector<Client> viewers(GetParam());
  for (auto& viewer : viewers) {
    std::thread accept([&] { server.serve_one(); });
    bool opened = viewer.open(server.port(), "/ws/" + std::string(kTestRoomId), "localhost", "",
                              "127.0.0.1", "", 4096);
    accept.join();
    ASSERT_TRUE(opened);
    EXPECT_EQ(viewer.next_message()["t"], "snapshot");
  }
  // The viewers read nothing while far more than their queues and the socket
  // buffers may hold is sent.
  for (int i = 0; i < 500; ++i) {
    server.relay().publish_to_test_room(
        {{"t", "bubble"}, {"id", std::to_string(i)}, {"text", std::string(32000, 'x')}});
  }
  for (auto& viewer : viewers) {
    Event e;
    int read = 0;
    do {
      e = viewer.next();
      ++read;
    } while (!e.closed);
    EXPECT_LT(read, 500);
    EXPECT_EQ(e.close(), "1013 this viewer fell behind");
  }
}

// A follower that speaks the wire protocol by hand: the test sees every frame
// exactly as it arrived.
class RawFollower {
 public:
  bool open(uint16_t port, const std::string& path, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::string request = "GET " + path +
                          " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(request)) return false;
    // Byte by byte, so nothing of the first frame is read with the reply.
    std::string reply;
    char c;
    while (!reply.ends_with("\r\n\r\n")) {
      if (::recv(fd_, &c, 1, 0) != 1) return false;
      reply += c;
    }
    return reply.starts_with("HTTP/1.1 101");
  }
  ~RawFollower() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A masked ping carrying `payload` (at most 125 bytes).
  bool ping(const std::string& payload) {
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string frame{char(0x89), char(0x80 | payload.size())};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += char(payload[i] ^ mask[i % 4]);
    return send_all(frame);
  }
  // Reads at most `limit` more bytes; false once the connection ended.
  bool read_some(std::size_t limit) {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, std::min(limit, sizeof chunk), 0);
    if (n <= 0) return false;
    bytes_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // The next whole frame received, if any: its first byte and payload.
  std::optional<std::pair<unsigned char, std::string>> next_frame() {
    if (bytes_.size() < 2) return std::nullopt;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes_[i]); };
    std::size_t header = 2;
    uint64_t length = b(1) & 0x7f;
    if (length == 126) {
      if (bytes_.size() < 4) return std::nullopt;
      header = 4;
      length = (uint64_t{b(2)} << 8) | b(3);
    } else if (length == 127) {
      if (bytes_.size() < 10) return std::nullopt;
      header = 10;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | b(i);
    }
    if (bytes_.size() < header + length) return std::nullopt;
    std::pair<unsigned char, std::string> frame{b(0), bytes_.substr(header, length)};
    bytes_.erase(0, header + length);
    return frame;
  }

 private:
  bool send_all(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  int fd_ = -1;
  std::string bytes_;
};

// A room's history may pass a viewer's queue cap within the room's own
// limits; captions published while it still goes out must follow it rather
// than close the viewer, which would only reconnect to the same history.
TEST_P(RelaySlowReaderTest, HistoryLargerThanTheQueueReachesAJoiningViewer) {
  Runtime runtime{1, 1};
  RelayOnlyServer server(runtime, patient());
  ASSERT_TRUE(server.relay().open_test_room().ok());
  constexpr int kHistory = 250;
  for (int i = 0; i < kHistory; ++i) {
    server.relay().publish_to_test_room(
        {{"t", "bubble"}, {"id", std::to_string(i)}, {"text", std::string(20000, 'h')}});
  }
  std::vector<RawFollower> viewers(GetParam());
  for (auto& viewer : viewers) {
    std::thread accept([&] { server.serve_one(4096); });
    bool opened = viewer.open(server.port(), "/ws/" + std::string(kTestRoomId), 4096);
    accept.join();
    ASSERT_TRUE(opened);
    // The history has begun to arrive: the viewer is in the room, and socket
    // buffers of 4 KB hold back nearly all of the 5 MB.
    ASSERT_TRUE(viewer.read_some(100));
  }
  constexpr int kLive = 20;
  for (int i = kHistory; i < kHistory + kLive; ++i) {
    server.relay().publish_to_test_room(
        {{"t", "bubble"}, {"id", std::to_string(i)}, {"text", std::string(20000, 'x')}});
  }
  for (auto& viewer : viewers) {
    std::vector<json> messages;
    while (messages.size() < 1 + kLive) {
      while (auto frame = viewer.next_frame()) {
        ASSERT_EQ(frame->first, 0x81) << "closed: " << frame->second.substr(2);
        if (messages.empty()) {
          EXPECT_GT(frame->second.size(), RelaySocketOptions{}.queue_bytes);
        }
        messages.push_back(json::parse(frame->second));
      }
      if (messages.size() < 1 + kLive) {
        ASSERT_TRUE(viewer.read_some(1 << 16));
      }
    }
    ASSERT_EQ(messages[0]["t"], "snapshot");
    EXPECT_EQ(messages[0]["bubbles"].size(), std::size_t{kHistory});
    for (int i = 0; i < kLive; ++i) {
      EXPECT_EQ(messages[1 + i]["id"], std::to_string(kHistory + i));
    }
  }
}

// The followers ping all the while large messages reach them slowly: every
// pong must come between data frames, never inside one, and every message
// arrives whole and in order.
TEST_P(RelaySlowReaderTest, PongsNeverLandInsideDataFrames) {
  Runtime runtime{1, 1};
  RelaySocketOptions options;
  options.idle_timeout = std::chrono::minutes(10);
  RelayOnlyServer server(runtime, options);
  ASSERT_TRUE(server.relay().open_test_room().ok());
  struct Follower {
    RawFollower socket;
    int pings = 0;
    int pongs = 0;
    int next_id = 0;
    bool snapshot = false;
  };
  std::vector<Follower> followers(GetParam());
  for (auto& follower : followers) {
    std::thread accept([&] { server.serve_one(4096); });
    bool opened = follower.socket.open(server.port(), "/ws/" + std::string(kTestRoomId), 4096);
    accept.join();
    ASSERT_TRUE(opened);
  }
  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) {
    server.relay().publish_to_test_room(
        {{"t", "bubble"}, {"id", std::to_string(i)}, {"text", std::string(30000, 'x')}});
  }
  for (bool reading = true; reading;) {
    reading = false;
    for (auto& f : followers) {
      if (f.next_id == kMessages) continue;
      reading = true;
      ASSERT_TRUE(f.socket.ping("p" + std::to_string(f.pings++)));
      ASSERT_TRUE(f.socket.read_some(1500));
      while (auto frame = f.socket.next_frame()) {
        if (frame->first == 0x8a) {
          EXPECT_EQ(frame->second, "p" + std::to_string(f.pongs++));
          continue;
        }
        ASSERT_EQ(frame->first, 0x81) << "a frame that is neither a pong nor a whole text";
        json message = json::parse(frame->second, nullptr, false);
        ASSERT_FALSE(message.is_discarded()) << frame->second.substr(0, 200);
        if (!f.snapshot) {
          f.snapshot = true;
          ASSERT_EQ(message["t"], "snapshot");
          // A follower that the room took in after the first messages went out
          // (a busy machine) finds the latest of them in its snapshot.
          for (const auto& bubble : message["bubbles"]) {
            f.next_id = std::stoi(bubble["id"].get<std::string>()) + 1;
          }
          continue;
        }
        EXPECT_EQ(message["t"], "bubble");
        EXPECT_EQ(message["id"], std::to_string(f.next_id++));
      }
    }
  }
  for (const auto& f : followers) EXPECT_GT(f.pongs, 0);
}

TEST(RelayLivenessTest, SilentPeersAreDroppedWhileAnsweringOnesStay) {
  Runtime runtime{2, 1};
  RelaySocketOptions options;
  options.idle_timeout = std::chrono::milliseconds(400);
  RelayOnlyServer server(runtime, options);
  auto presenter = std::make_shared<testing::RecordingSender>();
  ASSERT_FALSE(server.relay().admit_presenter("room-0001", kKey, "", 1, presenter, {}, true));

  auto open_viewer = [&](Client& client) {
    std::thread accept([&] { server.serve_one(); });
    bool opened = client.open(server.port(), "/ws/room-0001");
    accept.join();
    return opened;
  };
  Client silent;
  ASSERT_TRUE(open_viewer(silent));
  Client answering;
  ASSERT_TRUE(open_viewer(answering));
  // Reading answers the server's pings (the client library replies to them).
  std::atomic<bool> answering_closed{false};
  std::thread reader([&] {
    while (!answering.next().closed) {
    }
    answering_closed = true;
  });

  auto viewer_counts = [&] {
    std::vector<int> counts;
    for (const auto& m : presenter->texts()) {
      if (m["t"] == "viewers") counts.push_back(m["n"]);
    }
    return counts;
  };
  // The silent one goes after a few idle periods, however late a busy machine
  // lets the sweep run.
  ASSERT_TRUE(harlowmere::testing::wait_until([&] { return viewer_counts().size() >= 3; }))
      << "the silent viewer was never dropped";
  EXPECT_EQ(viewer_counts(), (std::vector<int>{1, 2, 1}));
  EXPECT_FALSE(answering_closed);
  EXPECT_EQ(silent.next().text.substr(0, 14), R"({"bubbles":[],)");
  EXPECT_TRUE(silent.next().closed);
  answering.shut_down_from_outside();
  reader.join();
}

}  // namespace
}  // namespace harlowmere::core
