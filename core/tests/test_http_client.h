#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace harlowmere::core::testing {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// Sends `request` exactly as written (request line, headers, blank line, body)
// to host:port, optionally from a chosen local address, and reads one answer.
// Raw on purpose: tests send targets and headers no library would let through.
std::optional<RawResponse> send_raw(const std::string& host, uint16_t port,
                                    const std::string& request,
                                    const std::string& from_address = "");

// A GET (or another method) of `target` with the given extra header lines.
std::string make_request(const std::string& method, const std::string& target,
                         const std::string& extra_headers = "Host: localhost\r\n");

// A host name that the resolver refuses at once (an empty label), without
// asking a name server: tests must not wait on, or reach, the network.
inline constexpr const char* kUnresolvableHost = "bad..invalid";

// The first of `count` consecutive ports free on 127.0.0.1 right now, at a
// random place so tests in parallel processes do not probe the same ports;
// 0 when none was found.
uint16_t free_port_run(int count);

}  // namespace harlowmere::core::testing
