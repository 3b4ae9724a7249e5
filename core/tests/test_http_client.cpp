/*
 * Test HTTP client helpers: make_request builds a request that asks the server to close, and
 * send_raw sends it over a fresh TCP connection and splits the raw reply into status, lowercased
 * headers and body. send_raw reads until the peer closes or stays silent for 10 s, so it depends
 * on the "Connection: close" that make_request appends. free_port_run finds a run of consecutive
 * ports free on loopback.
 */
#include "test_http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "net/port_probe.h"

namespace harlowmere::core::testing {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string make_request(const std::string& method, const std::string& target,
                         const std::string& extra_headers) {
  // Each extra header must already end in CRLF, because the text is pasted in as is.
  return method + " " + target + " HTTP/1.1\r\n" + extra_headers + "Connection: close\r\n\r\n";
}

std::optional<RawResponse> send_raw(const std::string& host, uint16_t port,
                                    const std::string& request, const std::string& from_address) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
  int fd = socket(found->ai_family, SOCK_STREAM, 0);
  bool ok = fd >= 0;
  // A non-empty from_address binds the local end first; port "0" lets the system choose one.
  if (ok && !from_address.empty()) {
    addrinfo* local = nullptr;
    ok = getaddrinfo(from_address.c_str(), "0", &hints, &local) == 0 &&
         bind(fd, local->ai_addr, local->ai_addrlen) == 0;
    if (local) freeaddrinfo(local);
  }
  if (ok) ok = connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) close(fd);
    return {};
  }
  // Without this receive timeout, a server that kept the connection open would block the read loop
  // forever.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  close(fd);

  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  RawResponse res;
  std::string head = raw.substr(0, end);
  res.body = raw.substr(end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // The status is the number after the first space, e.g. "HTTP/1.1 404 Not Found" gives 404.
  res.status = std::atoi(status_line.c_str() + status_line.find(' ') + 1);
  while (line_end != std::string::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps only its last value.
    res.headers[lower(line.substr(0, colon))] = value;
  }
  return res;
}

uint16_t free_port_run(int count) {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Bases run from 20000 to 59999, so base + count stays within 65535 for small counts.
    auto base = static_cast<uint16_t>(20000 + random() % 40000);
    bool all = true;
    for (int i = 0; i < count && all; ++i)
      all = can_listen("127.0.0.1", static_cast<uint16_t>(base + i));
    if (all) return base;
  }
  return 0;
}

}  // namespace harlowmere::core::testing
