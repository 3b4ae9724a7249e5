#include "shell/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include "shell/line_socket.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace harlowmere::platform {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.bytes), c.text);
}

// A client of the control socket that reads one line at a time.
class Client {
 public:
  explicit Client(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // A bound no passing run reaches: a line that never comes fails the test
    // instead of holding it until ctest's limit.
    timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(const std::string& line) {
    const std::string data = line + "\n";
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Whether the server ended the stream (not a read that timed out), with
  // nothing left unread.
  bool at_end() {
    char byte = 0;
    return buffer_.empty() && ::recv(fd_, &byte, 1, 0) == 0;
  }
  nlohmann::json next() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        auto line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return nlohmann::json::parse(line);
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto permissions = std::make_shared<const PermissionSet>(
        std::vector<Permission>{{"allow-status", "status", true}},
        std::vector<Capability>{{"panel", {"allow-status"}, {}}});
    router_ = std::make_shared<IpcRouter>(permissions, [this](const IpcCall& call) {
      ++runs_;
      // A call with "hold" waits until the test lets it go.
      if (call.args().contains("hold")) {
        held_.set_value();
        let_go_.wait();
      }
      call.answer(nlohmann::json{{"args", call.args()}});
      return true;
    });
    shell_.set_ipc_router(router_);
    WindowSpec panel;
    panel.label = "panel";
    panel.title = "Panel";
    panel.visible = false;
    ASSERT_TRUE(shell_.create_window(panel));
    RunHandlers handlers;
    handlers.on_close_requested = [](WindowShell& s, const std::string& label) {
      (void)s.hide(label);
      return false;
    };
    handlers.on_run_event = [](WindowShell& s, RunEvent e) {
      if (e == RunEvent::reopen) (void)s.show("panel");
    };
    std::promise<void> ready;
    handlers.setup = [&](WindowShell&) {
      auto opened = ControlSocket::open(shell_, path_);
      if (!opened) return Status::failure(opened.error());
      socket_ = std::move(opened).value();
      ready.set_value();
      return Status::success();
    };
    loop_ = std::thread([this, handlers] { shell_.run(handlers); });
    ready.get_future().wait();
  }
  void TearDown() override {
    // A held call that a failed test never let go would keep the router's stop waiting.
    try {
      let_go_promise_.set_value();
    } catch (const std::future_error&) {
    }
    shell_.exit(0);
    loop_.join();
    router_->stop();
    socket_->stop();
    EXPECT_FALSE(std::filesystem::exists(path_));
  }

  testing::TempFolder folder_;
  std::filesystem::path path_ = folder_.path() / "ctl.sock";
  HeadlessShell shell_;
  std::shared_ptr<IpcRouter> router_;
  std::unique_ptr<ControlSocket> socket_;
  std::thread loop_;
  std::atomic<int> runs_{0};
  std::promise<void> held_;
  std::promise<void> let_go_promise_;
  std::shared_future<void> let_go_ = let_go_promise_.get_future().share();
};

TEST_F(ControlSocketTest, AnswersRequestsAndPushesWhatPagesReceive) {
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Client client(path_);
  ASSERT_TRUE(client.connected());
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {R"({"id":1,"window":"panel","invoke":"status","args":{"a":1}})",
       R"({"id":1,"ok":{"args":{"a":1}}})"},
      {R"({"id":2,"window":"panel","invoke":"status"})", R"({"id":2,"ok":{"args":{}}})"},
      {R"({"id":3,"window":"toast","invoke":"status"})",
       R"({"id":3,"error":"The toast window may not use the command \"status\"."})"},
      {R"({"id":4,"window":"panel","invoke":"status","args":"x"})",
       R"({"id":4,"error":"The command \"status\" needs its arguments as an object."})"},
      {R"({"id":5,"invoke":"status"})",
       R"({"id":5,"error":"An invoke needs \"invoke\" and \"window\" as texts."})"},
      {R"({"id":6,"state":true})",
       R"({"id":6,"windows":[{"label":"panel","title":"Panel","visible":false,"focused":false}],
           "tray":null,"shortcuts":[]})"},
      {R"({"id":7,"reopen":true})", R"({"id":7,"ok":null})"},
      {R"({"id":8,"state":true})",
       R"({"id":8,"windows":[{"label":"panel","title":"Panel","visible":true,"focused":false}],
           "tray":null,"shortcuts":[]})"},
      {R"({"id":9,"close":"panel"})", R"({"id":9,"ok":null})"},
      {R"({"id":10,"state":true})",
       R"({"id":10,"windows":[{"label":"panel","title":"Panel","visible":false,"focused":false}],
           "tray":null,"shortcuts":[]})"},
      {R"({"id":11,"dance":true})",
       R"({"id":11,"error":"Unknown request: use invoke, state, close, reopen, open, click, press or tray_host."})"},
      {R"({"id":12,"open":"overlay"})", R"({"id":12,"ok":null})"},
      {R"({"id":13,"open":"overlay"})",
       R"({"id":13,"error":"A window labelled \"overlay\" already exists."})"},
      {R"({"id":14,"state":true})",
       R"({"id":14,"windows":[{"label":"overlay","title":"","visible":false,"focused":false},
           {"label":"panel","title":"Panel","visible":false,"focused":false}],
           "tray":null,"shortcuts":[]})"},
      {R"(not json)",
       R"({"id":null,"error":"Each line must be one JSON object, nested at most 64 levels deep."})"},
  };
  for (const auto& c : cases) {
    client.send(c.request);
    EXPECT_EQ(client.next(), nlohmann::json::parse(c.answer)) << c.request;
  }

  shell_.emit("engine-install", {{"running", true}});
  shell_.send_channel({"panel", 4}, std::string("\x01\x02\x03", 3));
  shell_.send_channel({"overlay", 7}, std::string("\xff", 1));
  // The event reaches the opened overlay too; windows in label order.
  EXPECT_EQ(client.next(), (nlohmann::json{{"event", "engine-install"},
                                           {"window", "overlay"},
                                           {"payload", {{"running", true}}}}));
  EXPECT_EQ(client.next(), (nlohmann::json{{"event", "engine-install"},
                                           {"window", "panel"},
                                           {"payload", {{"running", true}}}}));
  EXPECT_EQ(client.next(),
            (nlohmann::json{{"channel", 4}, {"window", "panel"}, {"bytes", "AQID"}}));
  EXPECT_EQ(client.next(),
            (nlohmann::json{{"channel", 7}, {"window", "overlay"}, {"bytes", "/w=="}}));
}

TEST_F(ControlSocketTest, ServesSeveralClientsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Client client(path_);
      if (!client.connected()) return;
      for (int i = 0; i < 25; ++i) {
        client.send(nlohmann::json{
            {"id", i}, {"window", "panel"}, {"invoke", "status"}, {"args", {{"t", t}}}}
                        .dump());
        if (client.next() == nlohmann::json{{"id", i}, {"ok", {{"args", {{"t", t}}}}}}) ++right;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right.load(), 100);
}

// A client that sends and then never reads again: whoever pushes to it (the
// main thread with a page's event, the dispatcher with an answer) must not
// wait on it.
TEST_F(ControlSocketTest, AClientThatNeverReadsHoldsUpNobody) {
  Client silent(path_);
  ASSERT_TRUE(silent.connected());
  silent.send(R"({"id":1,"state":true})");
  Client reader(path_);
  ASSERT_TRUE(reader.connected());
  reader.send(R"({"id":1,"state":true})");
  ASSERT_EQ(reader.next()["id"], 1);

  const nlohmann::json payload = {{"text", std::string(32 * 1024, 'x')}};
  auto pushed = std::async(std::launch::async, [&] {
    // Far more than a socket's buffers hold (the reading client reads it all
    // afterwards).
    for (int i = 0; i < 200; ++i) shell_.emit("engine-install", payload);
  });
  ASSERT_EQ(pushed.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "pushing to a client that never reads blocked the sender";
  pushed.get();
  reader.send(R"({"id":2,"window":"panel","invoke":"status"})");
  for (;;) {
    auto line = reader.next();
    ASSERT_FALSE(line.is_null()) << "the reading client was dropped";
    if (line.contains("id")) {
      EXPECT_EQ(line, (nlohmann::json{{"id", 2}, {"ok", {{"args", nlohmann::json::object()}}}}));
      break;
    }
  }
}

// A client that leaves with calls queued at the dispatcher is not answered,
// so its calls are not run: the next caller's call is the next to run.
TEST_F(ControlSocketTest, TheQueuedCallsOfAClientThatLeftAreNotRun) {
  constexpr int kQueued = 1000;
  auto leaving = std::make_unique<Client>(path_);
  ASSERT_TRUE(leaving->connected());
  leaving->send(R"({"id":0,"window":"panel","invoke":"status","args":{"hold":true}})");
  held_.get_future().wait();
  std::string burst;
  for (int i = 1; i <= kQueued; ++i) {
    burst += nlohmann::json{{"id", i}, {"window", "panel"}, {"invoke", "status"}}.dump() + "\n";
  }
  ASSERT_EQ(::send(leaving->fd(), burst.data(), burst.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(burst.size()));
  // A line read after the burst shows that the burst has reached the
  // dispatcher's queue.
  leaving->send(R"({"id":"mark","state":true})");
  ASSERT_EQ(leaving->next()["id"], "mark");
  leaving.reset();

  Client staying(path_);
  ASSERT_TRUE(staying.connected());
  staying.send(R"({"id":1,"window":"panel","invoke":"status"})");
  let_go_promise_.set_value();
  EXPECT_EQ(staying.next(),
            (nlohmann::json{{"id", 1}, {"ok", {{"args", nlohmann::json::object()}}}}));
  // The held call, then the staying client's.
  EXPECT_EQ(runs_.load(), 2);
}

TEST_F(ControlSocketTest, ALineOverTheLimitIsRefusedAndEndsItsClient) {
  Client endless(path_);
  ASSERT_TRUE(endless.connected());
  const std::string piece(64 * 1024, 'a');
  bool refused = false;
  std::thread sender([&] {
    // Sends until the socket refuses more: the server stopped reading.
    for (std::size_t sent = 0; sent < 8 * LineSocket::kMaxLineBytes; sent += piece.size()) {
      if (::send(endless.fd(), piece.data(), piece.size(), MSG_NOSIGNAL) < 0) {
        refused = true;
        return;
      }
    }
  });
  EXPECT_EQ(endless.next(),
            (nlohmann::json{{"id", nullptr},
                            {"error",
                             "A line may hold at most 1048576 bytes; this connection is "
                             "closed. Send one request per line."}}));
  EXPECT_TRUE(endless.next().is_null()) << "the connection ends after the refusal";
  sender.join();
  EXPECT_TRUE(refused);

  Client next(path_);
  next.send(R"({"id":1,"window":"panel","invoke":"status"})");
  EXPECT_EQ(next.next()["id"], 1);
}

TEST_F(ControlSocketTest, ArgumentsNestedTooDeepAreRefused) {
  Client client(path_);
  ASSERT_TRUE(client.connected());
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // The request object and its arguments object count as two levels.
  for (std::size_t levels : {std::size_t{100000}, std::size_t{63}}) {
    client.send(R"({"id":1,"window":"panel","invoke":"status","args":{"a":)" + nested(levels) +
                "}}");
    EXPECT_EQ(client.next(),
              (nlohmann::json{{"id", nullptr},
                              {"error",
                               "Each line must be one JSON object, nested at most 64 levels "
                               "deep."}}))
        << levels;
  }
  client.send(R"({"id":2,"window":"panel","invoke":"status","args":{"a":)" + nested(62) + "}}");
  auto answer = client.next();
  EXPECT_EQ(answer["id"], 2);
  EXPECT_TRUE(answer.contains("ok"));
}

// What was queued for a client before the socket stopped still reaches it:
// the answer to the request that quits the program, say.
TEST(LineSocketStop, SendsWhatIsQueuedBeforeItCloses) {
  testing::TempFolder folder;
  const auto path = folder.path() / "line.sock";
  constexpr int kLines = 1000;  // about a megabyte: more than the socket buffers hold
  std::promise<void> queued;
  auto opened =
      LineSocket::open(path, "test socket",
                       [&](const std::shared_ptr<LineSocket::Client>& client, const nlohmann::json&,
                           LineSocket::Reply) {
                         for (int i = 0; i < kLines; ++i) {
                           client->write_line({{"n", i}, {"pad", std::string(1000, 'x')}});
                         }
                         queued.set_value();
                       });
  ASSERT_TRUE(opened) << opened.error();
  auto socket = std::move(opened).value();
  Client client(path);
  ASSERT_TRUE(client.connected());
  client.send(R"({"id":1})");
  queued.get_future().wait();
  auto received = std::async(std::launch::async, [&] {
    int lines = 0;
    while (!client.next().is_null()) ++lines;
    return lines;
  });
  // A bound no run reaches: the test is about what goes out, not how fast.
  socket->stop(std::chrono::seconds(60));
  EXPECT_EQ(received.get(), kLines);
}

// Requests whose answers a handler keeps back, one reply each.
struct HeldReplies {
  std::mutex mutex;
  std::condition_variable added;
  std::vector<LineSocket::Reply> replies;
  void keep(LineSocket::Reply reply) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(reply));
    added.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return replies.size();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return added.wait_for(lock, std::chrono::seconds(60), [&] { return replies.size() >= count; });
  }
  void answer_all() {
    std::vector<LineSocket::Reply> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(replies);
    }
    for (const auto& reply : taken) reply.send({{"answered", true}});
  }
  // A socket at `path` whose every request waits here for its answer.
  base::Result<std::unique_ptr<LineSocket>> open(const std::filesystem::path& path) {
    return LineSocket::open(
        path, "test socket",
        [this](const std::shared_ptr<LineSocket::Client>&, const nlohmann::json&,
               LineSocket::Reply reply) { keep(std::move(reply)); });
  }
};

std::string requests(std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) lines += R"({"id":)" + std::to_string(i) + "}\n";
  return lines;
}

// A client has a bounded number of requests waiting for their answers: one
// past the bound is refused with a sentence, an answer frees its place, and a
// client that keeps on sending past the bound is closed.
TEST(LineSocketQueue, AClientPastItsBoundIsRefusedThenClosed) {
  testing::TempFolder folder;
  const auto path = folder.path() / "line.sock";
  HeldReplies held;
  auto opened = held.open(path);
  ASSERT_TRUE(opened) << opened.error();
  auto socket = std::move(opened).value();
  constexpr std::size_t kBound = LineSocket::kMaxWaitingRequests;
  const nlohmann::json refusal = {
      {"id", kBound},
      {"error",
       "This connection has 4096 requests waiting for their answers, as many as it may; "
       "read the answers before sending more requests."}};

  Client patient(path);
  ASSERT_TRUE(patient.connected());
  const std::string full = requests(kBound + 1);
  ASSERT_EQ(::send(patient.fd(), full.data(), full.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(full.size()));
  EXPECT_EQ(patient.next(), refusal);
  EXPECT_EQ(held.count(), kBound);
  held.answer_all();
  for (std::size_t i = 0; i < kBound; ++i) {
    ASSERT_EQ(patient.next(), (nlohmann::json{{"answered", true}})) << i;
  }
  // The answers freed their places.
  patient.send(R"({"id":"after"})");
  ASSERT_TRUE(held.wait_for(1));
  held.answer_all();
  EXPECT_EQ(patient.next(), (nlohmann::json{{"answered", true}}));

  Client flood(path);
  ASSERT_TRUE(flood.connected());
  const std::string past = requests(kBound + 1 + LineSocket::kRefusalsBeforeClose);
  ASSERT_EQ(::send(flood.fd(), past.data(), past.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(past.size()));
  for (std::size_t i = 0; i < LineSocket::kRefusalsBeforeClose; ++i) {
    nlohmann::json expected = refusal;
    expected["id"] = kBound + i;
    ASSERT_EQ(flood.next(), expected) << i;
  }
  EXPECT_EQ(flood.next(),
            (nlohmann::json{{"id", kBound + LineSocket::kRefusalsBeforeClose},
                            {"error",
                             "This connection kept sending requests while 4096 waited for their "
                             "answers, so it is closed; read the answers before sending more "
                             "requests."}}));
  EXPECT_TRUE(flood.next().is_null()) << "the connection ends after the last refusal";
  EXPECT_EQ(held.count(), kBound);
  // Answers to a client that has been closed go nowhere.
  held.answer_all();
  socket->stop();
}

// What a waiting request holds is counted as parsed, not as the line that
// brought it: a client's waiting requests hold at most kMaxWaitingBytes. A
// line of small numbers holds many times its length once parsed; each value
// takes at least sizeof(nlohmann::json).
TEST(LineSocketQueue, WhatTheWaitingRequestsOfAClientHoldIsBounded) {
  constexpr std::size_t kBound = LineSocket::kMaxWaitingBytes;
  struct Case {
    const char* name;
    std::string payload;
    // What one such request holds at least and at most, as far as the test
    // knows without the socket's own count.
    std::size_t least;
    std::size_t most;
  } cases[] = {
      {"texts a megabyte long", '"' + std::string(1'000'000, 'x') + '"', 1'000'000, 1'002'000},
      {"arrays of small numbers",
       [] {
         std::string items = "[0";
         for (int i = 1; i < 100'000; ++i) items += ",0";
         return items + "]";
       }(),
       100'000 * sizeof(nlohmann::json), kBound},
  };
  for (const auto& c : cases) {
    testing::TempFolder folder;
    const auto path = folder.path() / "line.sock";
    HeldReplies held;
    auto opened = LineSocket::open(path, "test socket",
                                   [&](const std::shared_ptr<LineSocket::Client>&,
                                       const nlohmann::json& request, LineSocket::Reply reply) {
                                     if (request.contains("mark")) {
                                       reply.send({{"mark", true}});
                                     } else {
                                       held.keep(std::move(reply));
                                     }
                                   });
    ASSERT_TRUE(opened) << opened.error();
    auto socket = std::move(opened).value();
    Client client(path);
    ASSERT_TRUE(client.connected());
    // Past the bound whatever the count, with a mark after them: without a
    // bound, the mark's answer comes first.
    const std::size_t lines = kBound / c.least + 2;
    std::thread sender([&] {
      for (std::size_t i = 0; i < lines; ++i) {
        client.send(R"({"id":)" + std::to_string(i) + R"(,"pad":)" + c.payload + "}");
      }
      client.send(R"({"id":"end","mark":true})");
    });
    const nlohmann::json first = client.next();
    sender.join();
    ASSERT_TRUE(first.contains("id")) << c.name << ": no request was refused: " << first;
    const std::size_t admitted = first["id"].get<std::size_t>();
    EXPECT_EQ(first["error"],
              "The requests of this connection that wait for their answers hold 16 MiB, as much "
              "as they may; read the answers before sending more requests.")
        << c.name;
    EXPECT_EQ(held.count(), admitted) << c.name;
    EXPECT_GE(admitted, std::max<std::size_t>(1, kBound / c.most)) << c.name;
    EXPECT_LE(admitted, kBound / c.least) << c.name;
    // Answers free their room: the next request is taken.
    held.answer_all();
    client.send(R"({"id":"after","mark":true})");
    for (nlohmann::json line = client.next(); line != nlohmann::json{{"mark", true}};
         line = client.next()) {
      ASSERT_FALSE(line.is_null()) << c.name;
    }
    socket->stop();
  }
}

// A client that closes its sending side after its requests still gets their
// answers, and then the end of the stream.
TEST(LineSocketQueue, AClientThatClosedItsSendingSideGetsItsAnswersThenTheEnd) {
  testing::TempFolder folder;
  const auto path = folder.path() / "line.sock";
  HeldReplies held;
  auto opened = held.open(path);
  ASSERT_TRUE(opened) << opened.error();
  auto socket = std::move(opened).value();
  Client client(path);
  ASSERT_TRUE(client.connected());
  const std::string three = requests(3);
  ASSERT_EQ(::send(client.fd(), three.data(), three.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(three.size()));
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
  ASSERT_TRUE(held.wait_for(3));
  held.answer_all();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.next(), (nlohmann::json{{"answered", true}})) << i;
  EXPECT_TRUE(client.at_end()) << "the connection was not ended after its answers";
  socket->stop();
}

std::thread failing_thread(std::function<void()>) {
  throw std::system_error(EAGAIN, std::generic_category(), "thread");
}

// Connections are served up to a bound and each needs two threads: a
// connection past the bound, or one for which no thread starts, is told so
// and closed, and the socket serves on.
TEST(LineSocketClients, ACallerPastTheBoundOrWithoutAThreadIsToldSoAndTheSocketLives) {
  testing::TempFolder folder;
  const auto path = folder.path() / "line.sock";
  // Which thread the next connection fails to get: 0 none, 1 its writer's, 2
  // its reader's.
  std::atomic<int> fail_thread{0};
  std::atomic<int> started{0};
  LineSocketLimits limits;
  limits.max_clients = 3;
  limits.start_thread = [&](std::function<void()> body) {
    // The first thread is the accepting one.
    const int n = started++;
    if (n > 0 && fail_thread != 0 && (n - 1) % 2 + 1 == fail_thread) return failing_thread(body);
    return std::thread(std::move(body));
  };
  auto opened = LineSocket::open(
      path, "test socket",
      [](const std::shared_ptr<LineSocket::Client>&, const nlohmann::json& request,
         LineSocket::Reply reply) {
        reply.send({{"id", request["id"]}, {"ok", true}});
      },
      limits);
  ASSERT_TRUE(opened) << opened.error();
  auto socket = std::move(opened).value();
  auto served = [](Client& client) {
    // A connection turned away may be closed before the request goes.
    const std::string line = "{\"id\":1}\n";
    (void)!::send(client.fd(), line.data(), line.size(), MSG_NOSIGNAL);
    return client.next() == nlohmann::json{{"id", 1}, {"ok", true}};
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<Client>(path));
    ASSERT_TRUE(served(*clients.back())) << i;
  }
  for (int which : {1, 2}) {
    // Threads are counted in pairs from here: the next connection's writer,
    // then its reader.
    started = 1 + 2 * 1000;
    fail_thread = which;
    Client unlucky(path);
    EXPECT_EQ(unlucky.next(),
              (nlohmann::json{{"id", nullptr},
                              {"error",
                               "Harlowmere Local could not start a thread for this connection to "
                               "the test socket (Resource temporarily unavailable), so it is "
                               "closed; close other connections or wait a moment, then connect "
                               "again."}}))
        << which;
    EXPECT_TRUE(unlucky.at_end()) << which;
  }
  fail_thread = 0;
  clients.push_back(std::make_unique<Client>(path));
  ASSERT_TRUE(served(*clients.back()));
  {
    Client past(path);
    EXPECT_EQ(past.next(),
              (nlohmann::json{{"id", nullptr},
                              {"error",
                               "The test socket has 3 connections, as many as it serves at once, "
                               "so this one is closed; close another connection, then connect "
                               "again."}}));
    EXPECT_TRUE(past.at_end());
  }
  // The place a client leaves is taken again once its end is seen.
  clients.pop_back();
  std::unique_ptr<Client> again;
  EXPECT_TRUE(harlowmere::testing::wait_until([&] {
    again = std::make_unique<Client>(path);
    return served(*again);
  }));
  EXPECT_TRUE(served(*clients.front()));
  socket->stop();
}

TEST(ControlSocketOpen, RefusesToReplaceAFileThatIsNoSocket) {
  testing::TempFolder folder;
  const auto path = folder.write("ctl.sock", "keep me");
  HeadlessShell shell;
  auto opened = ControlSocket::open(shell, path);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("Could not bind the control socket"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

}  // namespace
}  // namespace harlowmere::platform
