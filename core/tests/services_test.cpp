#include "app/services.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "net/runtime.h"
#include "services_fixture.h"
#include "test_http_client.h"
#include "test_watchdog.h"
#include "wait_until.h"

namespace harlowmere::core {
namespace {

using testing::make_request;
using testing::send_raw;

class ServicesTest : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    uint16_t base = testing::free_port_run(4);
    ASSERT_NE(base, 0);
    options_.probe = PortRange{base, static_cast<uint16_t>(base + 3)};
  }
  std::optional<testing::RawResponse> get(const std::string& target,
                                          const std::string& headers = "Host: localhost\r\n",
                                          const std::string& method = "GET") {
    return send_raw("127.0.0.1", port(), make_request(method, target, headers));
  }
};

TEST_F(ServicesTest, AnswersStatusRoutes) {
  options_.engine_status = [] {
    return nlohmann::json{
        {"url", "ws://127.0.0.1:8765/asr"}, {"listening", true}, {"managed", false}};
  };
  start();
  ASSERT_EQ(slots_.services_error.get(), "");
  ASSERT_EQ(port(), options_.probe.first);

  auto index = get("/", "");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(index->body,
            "Harlowmere local services. Phones open /follow/<room>; the presenter's page publishes "
            "to /ws/<room>.\n");
  EXPECT_FALSE(index->has("access-control-allow-origin"));

  for (const char* path : {"/health", "/healthz"}) {
    auto health = get(path);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->headers["cache-control"], "no-store");
    EXPECT_EQ(health->headers["access-control-allow-origin"], "*");
    auto body = nlohmann::json::parse(health->body);
    EXPECT_EQ(body["port"], port());
    EXPECT_EQ(body["mode"], "local");
    EXPECT_EQ(body["lan"], false);
    EXPECT_EQ(body["services"]["engine"]["listening"], true);
    EXPECT_EQ(body["services"]["engine"]["managed"], false);
    EXPECT_EQ(body["services"]["appAudio"]["on"], false);
    EXPECT_EQ(body["services"]["relay"]["rooms"], 0);
    // Keys in ascending byte order, as written.
    EXPECT_EQ(health->body.substr(0, 10), "{\"auth\":\"n");
  }

  auto known = get("/.well-known/harlowmere", "Host: localhost:8780\r\n");
  ASSERT_TRUE(known);
  auto doc = nlohmann::json::parse(known->body);
  EXPECT_EQ(doc["services"]["relay"]["url"], "ws://localhost:8780");
  EXPECT_EQ(doc["services"]["relay"]["viewer"], "http://localhost:8780/follow/{room}");
  EXPECT_EQ(doc["services"]["glossary"]["url"], "http://localhost:8780/abbr/{keywords}");
  EXPECT_EQ(doc["services"]["engine"]["url"], "ws://127.0.0.1:8765/asr");

  auto head = get("/health", "Host: localhost\r\n", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_NE(head->headers["content-length"], "0");

  auto wrong_method = get("/health", "Host: localhost\r\n", "POST");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);

  for (const char* path : {"/nothing", "//health", "/follow/../health", "/ws/../health"}) {
    auto missing = get(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << path;
    EXPECT_EQ(missing->body, R"({"error":"Not found. Try /health."})") << path;
  }

  auto foreign = get("/health", "Host: localhost\r\nOrigin: https://evil.example\r\n");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(
      foreign->body,
      R"({"error":"This web page is not on the list of pages allowed to use this address."})");
  EXPECT_FALSE(foreign->has("access-control-allow-origin"));

  auto bad_host = get("/health", "Host: attacker.example\r\n");
  ASSERT_TRUE(bad_host);
  EXPECT_EQ(bad_host->status, 403);
}

TEST_F(ServicesTest, GlossaryFileFollowsDataDir) {
  start();
  ASSERT_EQ(slots_.services_error.get(), "");
  auto health = get("/health");
  ASSERT_TRUE(health);
  auto body = nlohmann::json::parse(health->body);
  EXPECT_EQ(body["services"]["glossary"]["file"], (dir_ / "glossary.json").string());
}

TEST_F(ServicesTest, GlossaryTemplateAnswersLookups) {
  vars_["HARLOWMERE_PORT"] = "0";
  start();
  ASSERT_TRUE(std::filesystem::exists(dir_ / "glossary.json"));

  auto found = get("/abbr/%2550xp");  // decoded twice: "%50xp", then "Pxp"
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(found->headers["cache-control"], "no-store");
  auto body = nlohmann::json::parse(found->body);
  EXPECT_EQ(body["word"], "Pxp");
  EXPECT_EQ(body["entries"][0]["partOfSpeech"], "abbreviation");

  auto missing = get("/abbr/Nothing%20here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing->body),
            (nlohmann::json{{"message", "The glossary has nothing for Nothing here"},
                            {"title", "No Definitions Found"}}));

  for (const char* list : {"/abbr", "/abbr/"}) {
    auto terms = get(list);
    ASSERT_TRUE(terms);
    EXPECT_EQ(nlohmann::json::parse(terms->body),
              (nlohmann::json{{"error", nullptr}, {"terms", {"oq", "pxp", "sop"}}}));
  }
  auto health = nlohmann::json::parse(get("/health")->body);
  EXPECT_EQ(health["services"]["glossary"]["terms"], 3);
  EXPECT_EQ(health["services"]["glossary"]["error"], nullptr);
}

// A connection that asks for far more than the socket buffers hold and never
// reads, so the server's response write cannot finish.
class StalledReader {
 public:
  explicit StalledReader(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    std::string requests;
    for (int i = 0; i < kRequests; ++i) {
      requests += "GET /follow/room-0001 HTTP/1.1\r\nHost: localhost\r\n\r\n";
    }
    sent_ = connected_ && ::send(fd_, requests.data(), requests.size(), 0) ==
                              static_cast<ssize_t>(requests.size());
  }
  ~StalledReader() { ::close(fd_); }
  bool ready() const { return connected_ && sent_; }

  // Whether the server has begun to answer: its writes then stall on this
  // reader's full buffers.
  bool answering() const {
    int unread = 0;
    return ::ioctl(fd_, FIONREAD, &unread) == 0 && unread > 0;
  }

  // Waits until the server closes or resets the connection, up to `limit`.
  bool dropped(std::chrono::milliseconds limit) const {
    pollfd waiting{fd_, POLLRDHUP, 0};
    return ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1 &&
           (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Reads until the server closes (true) or nothing arrives for 5 s (false).
  bool drain_to_end(std::size_t& bytes) {
    timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      bytes += static_cast<std::size_t>(n);
    }
  }

  static constexpr int kRequests = 400;  // about 17 MB of follow pages

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool sent_ = false;
};

TEST_F(ServicesTest, DropsAPeerThatStopsReadingAfterTheWriteDeadline) {
  options_.http_limits.write_timeout = std::chrono::milliseconds(300);
  start();
  ASSERT_NE(port(), 0);
  StalledReader reader(port());
  ASSERT_TRUE(reader.ready());
  ASSERT_TRUE(reader.dropped(std::chrono::seconds(30)));
  // Without a write deadline the server would still be waiting to write, and
  // reading now would fetch every page and then wait for the next request.
  std::size_t bytes = 0;
  EXPECT_TRUE(reader.drain_to_end(bytes));
  EXPECT_LT(bytes, std::size_t{StalledReader::kRequests} * 40000);
  EXPECT_TRUE(get("/health"));
}

TEST_F(ServicesTest, RestartDoesNotWaitOnAPeerThatStopsReading) {
  // A server that waited on the peer would wait out the whole stop_wait (the
  // write deadline is longer still); one that does not takes about its
  // one-second grace, plus whatever a busy machine adds to it.
  options_.stop_wait = std::chrono::seconds(30);
  start();
  ASSERT_NE(port(), 0);
  auto old = slots_.services.get();
  StalledReader reader(port());
  ASSERT_TRUE(reader.ready());
  ASSERT_TRUE(harlowmere::testing::wait_until([&] { return reader.answering(); }));
  auto began = std::chrono::steady_clock::now();
  start();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
  EXPECT_TRUE(old->wait(std::chrono::milliseconds(0)));
  EXPECT_NE(port(), 0);
}

// A loopback client whose descriptor no child inherits, so only the server's
// own descriptors can show up in a child's table.
int connect_close_on_exec(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ServicesTest, RestartKeepsThePortAndStopsTheOldServer) {
  start();
  uint16_t first = port();
  ASSERT_NE(first, 0);
  // An idle keep-alive connection to the old server must not hold up the restart.
  int idle = connect_close_on_exec(first);
  ASSERT_GE(idle, 0);

  auto began = std::chrono::steady_clock::now();
  start();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_EQ(port(), first);
  char byte;
  timeval wait{5, 0};
  ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // Closed, with a FIN or a reset: not left open until the wait runs out.
  const ssize_t got = ::recv(idle, &byte, 1, 0);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET))
      << "the old server closes its connections (recv " << got << ", " << std::strerror(errno)
      << ")";
  EXPECT_TRUE(get("/health"));
  ::close(idle);
}

// A WebSocket peer of the relay that upgrades and then sits still.
class RelayPeer {
 public:
  RelayPeer(uint16_t port, const std::string& target) : fd_(connect_close_on_exec(port)) {
    if (fd_ < 0) return;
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
  ~RelayPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool upgraded() const { return upgraded_; }

 private:
  int fd_;
  bool upgraded_ = false;
};

// A child started the way a web view's launcher starts its process: nothing
// closed, so it holds every descriptor of ours that is not close-on-exec.
class InheritingChild {
 public:
  InheritingChild() {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    if (::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~InheritingChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The sockets among the child's descriptors ("socket:[1234]"). Only sockets:
  // the sanitizers' runtime checks memory by writing it to a pipe it opens
  // without close-on-exec, from whichever thread checks, so a child started
  // meanwhile can hold one of those for a moment; none of them is ours.
  std::set<std::string> sockets() const {
    std::set<std::string> out;
    std::error_code ec;
    const auto folder = std::filesystem::path("/proc") / std::to_string(pid_) / "fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      // A descriptor closed while the folder is read (the listing's own) is gone.
      std::error_code gone;
      const std::string name = std::filesystem::read_symlink(entry.path(), gone).string();
      if (!gone && name.starts_with("socket:")) out.insert(name);
    }
    return out;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> not_in(const std::set<std::string>& these,
                                const std::set<std::string>& baseline) {
  std::vector<std::string> extra;
  for (const auto& one : these) {
    if (!baseline.contains(one)) extra.push_back(one);
  }
  return extra;
}

// The phones' switch restarts the services again and again while a
// presenter, a viewer and a web view's process are around: the port stays,
// and no child holds a listener or a connection of ours.
TEST_F(ServicesTest, LanTogglesKeepThePortAndChildrenInheritNoSocket) {
  const InheritingChild before;
  ASSERT_TRUE(before.started());
  const auto baseline = before.sockets();
  start();
  const uint16_t first = port();
  ASSERT_NE(first, 0);
  std::vector<std::unique_ptr<InheritingChild>> children;
  for (int toggle = 1; toggle <= 4; ++toggle) {
    RelayPeer presenter(port(), "/ws/room-0001?role=publisher&key=0123456789abcdef");
    RelayPeer viewer(port(), "/ws/room-0001?role=viewer");
    ASSERT_TRUE(presenter.upgraded() && viewer.upgraded());
    children.push_back(std::make_unique<InheritingChild>());
    ASSERT_TRUE(children.back()->started());
    EXPECT_EQ(not_in(children.back()->sockets(), baseline), std::vector<std::string>{})
        << "what a child started with the services up holds of ours";
    slots_.lan.set(toggle % 2 == 1);
    start();
    EXPECT_EQ(slots_.services_error.get(), "");
    EXPECT_EQ(port(), first) << "after toggle " << toggle;
  }
  EXPECT_TRUE(get("/health"));
}

TEST_F(ServicesTest, ConcurrentStartsLeaveOneServer) {
  env_ = std::make_unique<base::Environment>(base::Environment::from_map(vars_));
  options_.env = env_.get();
  std::thread a([&] { start_services(slots_, options_); });
  std::thread b([&] { start_services(slots_, options_); });
  a.join();
  b.join();
  EXPECT_EQ(slots_.services_error.get(), "");
  EXPECT_TRUE(get("/health"));
}

TEST_F(ServicesTest, PortZeroReportsTheBoundPort) {
  vars_["HARLOWMERE_PORT"] = "0";
  start();
  ASSERT_NE(port(), 0);
  auto health = get("/health");
  ASSERT_TRUE(health);
  auto body = nlohmann::json::parse(health->body);
  EXPECT_EQ(body["port"], port());
}

TEST_F(ServicesTest, FailedBindLeavesTheSentence) {
  start();
  uint16_t taken = port();
  vars_["HARLOWMERE_PORT"] = std::to_string(taken);
  // Keep the first server alive so the fixed port stays taken by someone else.
  auto holder = slots_.services.take();
  ServicesSlots other;
  env_ = std::make_unique<base::Environment>(base::Environment::from_map(vars_));
  options_.env = env_.get();
  start_services(other, options_);
  EXPECT_FALSE(other.services.get());
  EXPECT_EQ(other.services_error.get(), "The services could not start on port " +
                                            std::to_string(taken) +
                                            " (is another program using it?).");
}

TEST_F(ServicesTest, UnresolvableHostFails) {
  vars_["HARLOWMERE_HOST"] = testing::kUnresolvableHost;
  ::testing::internal::CaptureStderr();
  start();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(slots_.services.get());
  EXPECT_EQ(slots_.services_error.get(), "The services could not start on port " +
                                             std::to_string(options_.probe.first) +
                                             " (is another program using it?).");
  EXPECT_NE(err.find("services stopped: could not resolve to any address"), std::string::npos);
}

// A glossary the services cannot use, in place before they start.
struct HostileGlossary {
  const char* name;
  // Puts the file in place and returns the value for HARLOWMERE_GLOSSARY_FILE
  // (empty: the data folder's glossary.json).
  std::function<std::string(const std::filesystem::path& glossary)> place;
  const char* error_start;
};

void PrintTo(const HostileGlossary& glossary, std::ostream* out) { *out << glossary.name; }

void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

const HostileGlossary kHostileGlossaries[] = {
    {"deep",
     [](const std::filesystem::path& glossary) {
       write_bytes(glossary, R"({"abc": {"entries": )" + std::string(100000, '[') +
                                 std::string(100000, ']') + "}}");
       return std::string();
     },
     "The glossary file glossary.json is not valid JSON: "},
    {"fifo",
     [](const std::filesystem::path& glossary) {
       EXPECT_EQ(::mkfifo(glossary.c_str(), 0600), 0);
       return std::string();
     },
     "The glossary file "},
    {"dev_zero_by_variable", [](const std::filesystem::path&) { return std::string("/dev/zero"); },
     "The glossary file /dev/zero is not a regular file"},
    {"link_to_dev_zero",
     [](const std::filesystem::path& glossary) {
       std::filesystem::create_symlink("/dev/zero", glossary);
       return std::string();
     },
     "The glossary file "},
    {"over_the_size_limit",
     [](const std::filesystem::path& glossary) {
       write_bytes(glossary, R"({"abc": ")" + std::string(17u << 20, 'x') + "\"}");
       return std::string();
     },
     "The glossary file "},
};

class HostileGlossaryServicesTest : public ServicesTest,
                                    public ::testing::WithParamInterface<HostileGlossary> {
 protected:
  void TearDown() override {
    ServicesTest::TearDown();
    // A failed case may leave runtime threads stuck in the glossary, and the
    // runtime joins them on destruction: end here instead of waiting forever.
    if (HasFailure()) {
      std::fprintf(stderr, "The services did not survive the hostile glossary; ending here.\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
    watchdog_.reset();
  }
  std::unique_ptr<testing::Watchdog> watchdog_;
};

TEST_P(HostileGlossaryServicesTest, OtherRoutesKeepAnsweringAndLookupsSayWhy) {
  const HostileGlossary& hostile = GetParam();
  watchdog_ = std::make_unique<testing::Watchdog>(std::string("the services with a hostile "
                                                              "glossary: ") +
                                                  hostile.name);
  std::string variable = hostile.place(dir_ / "glossary.json");
  if (!variable.empty()) vars_["HARLOWMERE_GLOSSARY_FILE"] = variable;
  start();
  ASSERT_EQ(slots_.services_error.get(), "");

  // More lookups at once than the runtime has threads.
  std::vector<std::optional<testing::RawResponse>> lookups(8);
  std::vector<std::thread> threads;
  for (auto& answer : lookups) {
    threads.emplace_back([&answer, this] { answer = get("/abbr/abc"); });
  }
  auto health = get("/health");
  auto follow = get("/follow/room");
  for (auto& thread : threads) thread.join();

  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  nlohmann::json glossary = nlohmann::json::parse(health->body)["services"]["glossary"];
  ASSERT_TRUE(glossary["error"].is_string()) << glossary.dump();
  std::string error = glossary["error"];
  EXPECT_EQ(error.rfind(hostile.error_start, 0), 0u) << error;
  EXPECT_LE(error.size(), 400u);
  ASSERT_TRUE(follow);
  EXPECT_EQ(follow->status, 200);
  for (const auto& answer : lookups) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(nlohmann::json::parse(answer->body)["message"], error);
  }
}

INSTANTIATE_TEST_SUITE_P(Glossaries, HostileGlossaryServicesTest,
                         ::testing::ValuesIn(kHostileGlossaries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace harlowmere::core
