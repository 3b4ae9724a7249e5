#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/files.h"
#include "base/sha256.h"
#include "fake_download_server.h"
#include "install/uv_download.h"
#include "process/engine_process.h"
#include "test_support.h"

// What the tests of the engines' services share: their files in the source
// tree, the fake uv's download host, variables for the fakes, reading and
// writing the files an install leaves, a free port, one HTTP request to a
// started service and the wait for its ready line.
namespace harlowmere::engine::testing {

inline const std::filesystem::path kSourceDir = HARLOWMERE_SOURCE_DIR;

// A variable the fakes read, set for one scope and cleared after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// A uv release archive whose "uv" is the fake uv at `fake_uv`, served by a
// fake download host, with its true digest.
class FakeUvHost {
 public:
  explicit FakeUvHost(const std::filesystem::path& fake_uv = kSourceDir /
                                                             "engine/tests/fake_uv.py") {
    std::string archive =
        shell_output("d=$(mktemp -d) && mkdir \"$d/uv-x\" && cp '" + fake_uv.string() +
                     "' \"$d/uv-x/uv\" && echo uvx > \"$d/uv-x/uvx\" && "
                     "tar -C \"$d\" -czf - uv-x && rm -rf \"$d\"");
    server_.serve("/uv.tar.gz", FakeResponse{200, {}, archive});
    source_ = UvSource{server_.url("/uv.tar.gz"), base::sha256_hex(archive)};
  }
  const UvSource& source() const { return source_; }
  int requests() const { return server_.requests(); }

 private:
  FakeDownloadServer server_;
  UvSource source_;
};

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Writes `bytes` to `path`, making its folders; fails the test when it cannot.
inline void write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(base::write_file(path, bytes)) << path;
}

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

struct Answer {
  int status = 0;
  std::string body;
};

// One request to 127.0.0.1:`port` with Host "127.0.0.1", the Origin when
// given and, for a POST, `body`.
inline Answer http(std::uint16_t port, boost::beast::http::verb method, const std::string& target,
                   const std::optional<std::string>& origin = std::nullopt,
                   const std::string& body = {}) {
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  beast::http::request<beast::http::string_body> req{method, target, 11};
  req.set(beast::http::field::host, "127.0.0.1");
  if (origin) req.set(beast::http::field::origin, *origin);
  if (method == beast::http::verb::post) {
    req.body() = body;
    req.prepare_payload();
  }
  beast::http::write(stream, req);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(stream, buffer, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

inline Answer http_get(std::uint16_t port, const std::string& target,
                       const std::optional<std::string>& origin = std::nullopt) {
  return http(port, boost::beast::http::verb::get, target, origin);
}

// True once a log line of `process` carried its ready marker; installed
// fakes start slowly on a busy machine, hence the long default.
inline bool ready(EngineProcess& process,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return wait_until([&] { return engine_state(process) == EngineRun::ready; }, limit);
}

}  // namespace harlowmere::engine::testing
