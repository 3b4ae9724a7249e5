#include "net/http_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/services.h"
#include "net/runtime.h"
#include "services_fixture.h"
#include "test_http_client.h"

namespace harlowmere::core {
namespace {

using testing::make_request;
using testing::send_raw;

class HttpServerTest : public testing::ServicesFixture {
 protected:
  void SetUp() override {
    ServicesFixture::SetUp();
    vars_["HARLOWMERE_PORT"] = "0";
  }
};

struct RawCase {
  const char* name;
  std::string request;
  int status;
};

// The answers that reading the request gives on its own must name what went
// wrong, in plain text, and end the connection.
void expect_closing_refusal(const testing::RawResponse& res) {
  auto header = [&](const std::string& name) {
    return res.has(name) ? res.headers.at(name) : std::string("(none)");
  };
  EXPECT_EQ(header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header("connection"), "close");
  ASSERT_GT(res.body.size(), 2u);
  EXPECT_EQ(res.body.substr(res.body.size() - 2), ".\n");
}

TEST_F(HttpServerTest, OversizedRequestsAreAnsweredThenClosed) {
  start();
  const std::string padding(9000, 'a');
  std::string many_fields;
  for (int i = 0; i < 400; ++i) many_fields += "X-Field-" + std::to_string(i) + ": abcdefghij\r\n";
  const std::string post = "POST /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(0x10000, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  const RawCase cases[] = {
      {"head under the limit",
       make_request("GET", "/health",
                    "Host: localhost\r\nX-Pad: " + std::string(7000, 'a') + "\r\n"),
       200},
      {"one long header field",
       make_request("GET", "/health", "Host: localhost\r\nX-Pad: " + padding + "\r\n"), 431},
      {"many header fields", make_request("GET", "/health", "Host: localhost\r\n" + many_fields),
       431},
      {"long target", make_request("GET", "/health?" + padding), 431},
      {"body at the limit", post + "Content-Length: 1048576\r\n\r\n" + std::string(1048576, 'b'),
       405},
      {"declared length over the limit", post + "Content-Length: 1048577\r\n\r\n", 413},
      {"chunked body over the limit", chunked, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send_raw("127.0.0.1", port(), c.request);
    if (!res) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ(res->status, c.status);
    if (c.status == 431 || c.status == 413) expect_closing_refusal(*res);
  }
}

TEST_F(HttpServerTest, MoreThanOneHostIsRefusedBeforeTheGuard) {
  start();
  const RawCase cases[] = {
      {"one local host", make_request("GET", "/health", "Host: localhost\r\n"), 200},
      {"local host first",
       make_request("GET", "/health", "Host: localhost\r\nHost: evil.example\r\n"), 400},
      {"foreign host first",
       make_request("GET", "/health", "Host: evil.example\r\nHost: 127.0.0.1\r\n"), 400},
      {"same host twice, names in other cases, public path",
       make_request("GET", "/", "host: localhost\r\nHOST: localhost\r\n"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send_raw("127.0.0.1", port(), c.request);
    if (!res) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ(res->status, c.status);
    if (c.status == 400) {
      expect_closing_refusal(*res);
      EXPECT_FALSE(res->has("access-control-allow-origin"));
    }
  }
}

// The head of the answer to a WebSocket upgrade of the relay with `key_fields`.
std::string upgrade_answer_head(uint16_t port, const std::string& key_fields) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "no connection";
  const std::string request =
      "GET /ws/room-0001 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" +
      key_fields + "\r\n";
  asio::write(socket, asio::buffer(request), ec);
  asio::streambuf head;
  asio::read_until(socket, head, "\r\n\r\n", ec);
  if (ec) return "no answer";
  return {asio::buffers_begin(head.data()), asio::buffers_end(head.data())};
}

// A key that is not 16 bytes would be taken by the WebSocket library as it
// comes; and the answer names no library or version, only this program.
TEST_F(HttpServerTest, UpgradeNeedsOneSixteenByteKeyAndNamesNoVersion) {
  start();
  const std::string good = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const struct {
    const char* name;
    std::string fields;
    const char* status;
  } cases[] = {
      {"16 bytes", good, "HTTP/1.1 101 "},
      {"15 bytes", "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n", "HTTP/1.1 400 "},
      {"17 bytes", "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n", "HTTP/1.1 400 "},
      {"24 characters, not base64", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ!!\r\n",
       "HTTP/1.1 400 "},
      {"empty", "Sec-WebSocket-Key: \r\n", "HTTP/1.1 400 "},
      {"two keys", good + good, "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = upgrade_answer_head(port(), c.fields);
    EXPECT_TRUE(head.starts_with(c.status)) << head;
    if (head.starts_with("HTTP/1.1 101 ")) {
      EXPECT_NE(head.find("\r\nServer: Harlowmere\r\n"), std::string::npos) << head;
    }
    EXPECT_EQ(head.find("Beast"), std::string::npos) << head;
  }
}

// User plus system CPU time that the process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold spaces) start at the state, field 3.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int number = 3; number <= 15 && rest >> field; ++number) {
    if (number >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int highest_open_descriptor() {
  int highest = 2;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 1024;
  while (dirent* entry = ::readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
  ::closedir(dir);
  return highest;
}

// Lowers the soft descriptor limit to a few above those open and takes the
// rest; the destructor frees them and restores the limit.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest_open_descriptor() + 16);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    for (int fd; ok_ && (fd = ::open("/dev/null", O_RDONLY)) >= 0;) spare_.push_back(fd);
    ok_ = ok_ && errno == EMFILE && !spare_.empty();
  }
  ~DescriptorShortage() {
    for (int fd : spare_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  std::vector<int> spare_;
  bool ok_ = false;
};

// The accept loop hands each connection to the next shard. A shard that has
// not held a socket yet would make its reactor then, which needs descriptors:
// during a shortage that threw out of the accept loop and ended it for good.
TEST(AcceptLoop, EveryShardTakesASocketWhileDescriptorsRunOut) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "needs a build without sanitizers: their type checks fail without descriptors";
#endif
  Runtime runtime{4, 1};
  std::vector<std::string> thrown;
  {
    DescriptorShortage shortage;
    ASSERT_TRUE(shortage.ok());
    for (std::size_t i = 0; i < runtime.shard_count(); ++i) {
      try {
        boost::asio::ip::tcp::socket socket(runtime.shard(i));
      } catch (const std::exception& e) {
        thrown.push_back("shard " + std::to_string(i) + ": " + e.what());
      }
    }
  }
  EXPECT_EQ(thrown, std::vector<std::string>{});
}

// The child's side: starts the services, lowers its descriptor limit and takes
// every descriptor left, reports the port, frees them when `control` delivers
// a byte and stops the services when `control` closes. Returns the exit code.
int serve_without_descriptors(int report, int control, const std::string& data_dir) {
  Runtime runtime{2, 1};
  auto env =
      base::Environment::from_map({{"HARLOWMERE_DATA_DIR", data_dir}, {"HARLOWMERE_PORT", "0"}});
  ServicesSlots slots;
  ServicesOptions options;
  options.runtime = &runtime;
  options.env = &env;
  start_services(slots, options);
  auto handle = slots.services.get();
  if (!handle) return 2;
  uint16_t port = handle->state().config->port;
  auto shortage = std::make_unique<DescriptorShortage>();
  if (!shortage->ok()) return 4;

  if (::write(report, &port, sizeof port) != sizeof port) return 5;
  char byte;
  if (::read(control, &byte, 1) != 1) return 6;
  shortage.reset();
  while (::read(control, &byte, 1) > 0) {
  }
  handle->shutdown();
  return handle->wait(std::chrono::seconds(5)) ? 0 : 7;
}

// Appends what `fd` gives to `into` until `text` is in it, the writer closes
// it, or `limit` passes.
bool read_until(int fd, std::string& into, const std::string& text,
                std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (into.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd waiting{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(AcceptLoop, WaitsWithoutSpinningWhileDescriptorsRunOutAndRecovers) {
  // fork copies only this thread: nothing else may be running yet.
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                          std::filesystem::directory_iterator()),
            1);
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer build also checks dynamic types, and that check needs a free
  // descriptor (a pipe) to inspect memory: in a process with none left it
  // reports every type as invalid and ends the process.
  GTEST_SKIP() << "needs a build without sanitizers: their type checks fail without descriptors";
#endif
  // A child that died early must fail the test, not end it with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  auto dir =
      std::filesystem::temp_directory_path() / ("harlowmere-accept-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int report[2], control[2], errors[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(control), 0);
  ASSERT_EQ(::pipe(errors), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(errors[1], STDERR_FILENO);
    ::close(report[0]);
    ::close(control[1]);
    ::close(errors[0]);
    ::close(errors[1]);
    ::_exit(serve_without_descriptors(report[1], control[0], dir.string()));
  }
  ::close(report[1]);
  ::close(control[0]);
  ::close(errors[1]);

  uint16_t port = 0;
  bool full = ::read(report[0], &port, sizeof port) == sizeof port;
  std::atomic<bool> answered = false;
  std::optional<testing::RawResponse> response;
  std::thread client;
  std::string err;
  const std::string line = "services: cannot accept connections (Too many open files)";
  if (full) {
    client = std::thread([&] {
      response = send_raw("127.0.0.1", port, make_request("GET", "/health"));
      answered = true;
    });
    // Measure from the moment the loop has met the shortage, however late a
    // busy machine lets it get there.
    EXPECT_TRUE(read_until(errors[0], err, line, std::chrono::seconds(60))) << err;
    double before = cpu_seconds(child);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double used = cpu_seconds(child) - before;
    EXPECT_LT(used, 0.2) << "the accept loop kept a core busy while no descriptor was left";
    EXPECT_FALSE(answered) << "the connection was served although no descriptor was left";
    EXPECT_EQ(::write(control[1], "x", 1), 1);
    client.join();
    EXPECT_TRUE(response) << "no answer once descriptors were free again";
    if (response) {
      EXPECT_EQ(response->status, 200);
    }
  }
  ::close(control[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  char buf[4096];
  for (ssize_t n; (n = ::read(errors[0], buf, sizeof buf)) > 0;) err.append(buf, n);
  ::close(errors[0]);
  ::close(report[0]);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(full) << "the child could not set up the descriptor limit; exit status " << status;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
  auto first = err.find(line);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "logged more than once:\n" << err;
}

}  // namespace
}  // namespace harlowmere::core
