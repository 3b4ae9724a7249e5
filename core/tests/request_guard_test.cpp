/*
 * Tests the request guard. They cover its path classification, its origin rules (read from a
 * shared JSON case file), its reading of Host and proxy headers, and the whole guard with its
 * check order and CORS headers. Each guard test passes a config, a request and a handler lambda to
 * request_guard, and whether the lambda ran shows whether the request got through. A refusal is
 * checked by its JSON body {"error": code}, while a request that gets through is checked by the
 * headers the guard adds to the handler's response.
 */
#include "policy/request_guard.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace harlowmere::core {
namespace {

// The target is classified as raw text, with no ".." resolution and no percent decoding. "/" and
// anything under "/follow" count as public, and so does "/ws/" followed by anything. A bare "/ws",
// "/followx", "//health", an empty target and an absolute URL all stay guarded.
TEST(RequestGuard, ClassifiesRawPaths) {
  struct Case {
    const char* path;
    bool guarded;
  } cases[] = {
      {"/", false},
      {"/follow", false},
      {"/follow/", false},
      {"/follow/room", false},
      {"/follow/../audio/picture", false},  // public, and the router never resolves ".."
      {"/ws/abc", false},
      {"/ws/../health", false},
      {"/ws", true},
      {"/followx", true},
      {"/health", true},
      {"//health", true},
      {"/abbr/%2F", true},
      {"", true},
      {"http://localhost/health", true},
  };
  // Streaming the path names the failing row, since the loop would otherwise report only the line.
  for (const auto& c : cases) EXPECT_EQ(is_guarded_path(c.path), c.guarded) << c.path;
}

// The cases every implementation of the rule reads. The guard adds the
// refusal of the opaque origin "null" to origin_allowed, so both are asked.
TEST(RequestGuard, OriginRules) {
  // A missing case file fails here, so the test cannot pass by reading nothing.
  std::ifstream in(HARLOWMERE_ORIGIN_CASES);
  ASSERT_TRUE(in) << HARLOWMERE_ORIGIN_CASES;
  const nlohmann::json cases = nlohmann::json::parse(in).at("cases");
  // An empty array also fails, so the loop below can never pass with zero checks.
  ASSERT_FALSE(cases.empty());
  for (const nlohmann::json& c : cases) {
    const std::string origin = c.at("origin").get<std::string>();
    ServicesAccess config;
    config.mode = ServicesMode::local;
    config.allowed_origins = c.at("allowed").get<std::vector<std::string>>();
    // A row can override its shared verdict for this implementation under "except"."core". For
    // example, {"expect": true, "except": {"core": false}} expects false here, and a row without
    // "except" uses "expect" as it is.
    const bool expected =
        c.value("except", nlohmann::json::object()).value("core", c.at("expect").get<bool>());
    const std::string name = origin + " with " + c.at("allowed").dump();

    // The peer is loopback, the Host is localhost and the target is a guarded path, so only the
    // Origin header can decide the outcome.
    HttpRequest req;
    req.method = "GET";
    req.target = "/health";
    req.peer = *PeerAddress::parse("127.0.0.1", 50000);
    req.headers.add("Host", "localhost");
    req.headers.add("Origin", origin);
    bool served = false;
    HttpResponse res = request_guard(config, req, [&served](const HttpRequest&) {
      served = true;
      return HttpResponse{};
    });
    EXPECT_EQ(served, expected) << name;
    if (!expected) {
      EXPECT_EQ(res.body, nlohmann::json({{"error", kOriginRefused}}).dump()) << name;
    }
    // "null" is left out because the expected verdict for it comes from the guard's extra refusal,
    // not from origin_allowed.
    if (origin != "null") {
      EXPECT_EQ(origin_allowed(origin, config.allowed_origins), expected) << name;
    }
  }
}

// Host headers are lowercased, trimmed of spaces and stripped of the port and IPv6 brackets, even
// an unclosed "[". A trailing dot and subdomains are kept, so "localhost." and "a.localhost" stay
// distinct names. is_local_host compares case-sensitively, which means callers must pass the
// lowercased name.
TEST(RequestGuard, HostNames) {
  struct Case {
    const char* header;
    const char* host;
  } cases[] = {
      {"LOCALHOST:8780", "localhost"},  {"[::1]:8780", "::1"},
      {"  127.0.0.1  ", "127.0.0.1"},   {"::1", "::1"},
      {"localhost.", "localhost."},     {"[::1", "::1"},
      {"a.localhost:1", "a.localhost"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(guard_host_name(c.header), c.host) << c.header;
  EXPECT_TRUE(is_local_host("localhost"));
  EXPECT_FALSE(is_local_host("LOCALHOST"));
}

// Header names match without regard to case, but only whole known names count: "X-Forwarded" alone
// does not mark a proxy.
TEST(RequestGuard, ProxyHeadersInAnyCase) {
  for (const char* name : {"X-Forwarded-For", "cf-connecting-ip", "NGROK-Skip", "Forwarded", "VIA",
                           "X-Real-IP", "true-client-ip"}) {
    Headers h;
    h.add(name, "x");
    EXPECT_TRUE(came_through_proxy(h)) << name;
  }
  Headers plain;
  plain.add("X-Forwarded", "x");
  plain.add("Accept", "*/*");
  EXPECT_FALSE(came_through_proxy(plain));
}

// One row of the guard table: the peer is parsed with port 50000, and an empty error means the
// handler must have run.
struct GuardCase {
  const char* name;
  ServicesMode mode;
  const char* peer;
  const char* path;
  const char* method;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string_view error;  // empty: passed to the handler
};

// The handler sets cache-control to max-age=60 and the body to "handled". That lets the tests see
// whether the guard replaced the handler's headers or passed the response through.
HttpResponse run_guard(const GuardCase& c, bool* called) {
  ServicesAccess config;
  config.mode = c.mode;
  config.allowed_origins = default_allowed_origins();
  HttpRequest req;
  req.method = c.method;
  req.target = c.path;
  req.peer = *PeerAddress::parse(c.peer, 50000);
  for (const auto& [n, v] : c.headers) req.headers.add(n, v);
  return request_guard(config, req, [called](const HttpRequest&) {
    *called = true;
    HttpResponse res;
    res.headers.set("cache-control", "max-age=60");
    res.body = "handled";
    return res;
  });
}

TEST(RequestGuard, RefusesInCheckOrder) {
  const auto L = ServicesMode::local;
  const auto S = ServicesMode::server;
  std::vector<GuardCase> cases = {
      {"loopback passes", L, "127.0.0.1", "/health", "GET", {{"Host", "localhost:8780"}}, 200, ""},
      {"other 127 peer", L, "127.0.0.5", "/health", "GET", {{"Host", "localhost"}}, 200, ""},
      {"ipv6 loopback", L, "::1", "/health", "GET", {{"Host", "[::1]:8780"}}, 200, ""},
      {"mapped ipv4 is not loopback",
       L,
       "::ffff:127.0.0.1",
       "/health",
       "GET",
       {{"Host", "localhost"}},
       403,
       kPeerRefused},
      {"foreign peer",
       L,
       "192.0.2.7",
       "/health",
       "GET",
       {{"Host", "localhost"}},
       403,
       kPeerRefused},
      {"foreign peer before bad host",
       L,
       "192.0.2.7",
       "/health",
       "GET",
       {{"Host", "evil"}},
       403,
       kPeerRefused},
      {"foreign peer on public path", L, "192.0.2.7", "/", "GET", {}, 200, ""},
      {"foreign peer in server mode",
       S,
       "192.0.2.7",
       "/health",
       "GET",
       {{"Host", "evil"}},
       200,
       ""},
      {"missing host", L, "127.0.0.1", "/health", "GET", {}, 403, kHostRefused},
      {"host with trailing dot",
       L,
       "127.0.0.1",
       "/health",
       "GET",
       {{"Host", "localhost."}},
       403,
       kHostRefused},
      {"other .localhost",
       L,
       "127.0.0.1",
       "/health",
       "GET",
       {{"Host", "x.localhost"}},
       403,
       kHostRefused},
      {"unreadable host",
       L,
       "127.0.0.1",
       "/health",
       "GET",
       {{"Host", "local\x01host"}},
       403,
       kHostRefused},
      {"proxy header",
       L,
       "127.0.0.1",
       "/health",
       "GET",
       {{"Host", "localhost"}, {"X-Forwarded-For", "1.2.3.4"}},
       403,
       kProxyRefused},
      {"proxy before origin",
       L,
       "127.0.0.1",
       "/health",
       "GET",
       {{"Host", "localhost"}, {"Via", "1.1 x"}, {"Origin", "https://evil.example"}},
       403,
       kProxyRefused},
      {"proxy header on follow page",
       L,
       "127.0.0.1",
       "/follow/abc",
       "GET",
       {{"Host", "localhost"}, {"Via", "1.1 x"}},
       200,
       ""},
      {"foreign origin",
       L,
       "127.0.0.1",
       "/health",
       "GET",
       {{"Host", "localhost"}, {"Origin", "https://evil.example"}},
       403,
       kOriginRefused},
      {"foreign origin in server mode",
       S,
       "192.0.2.7",
       "/health",
       "GET",
       {{"Origin", "https://evil.example"}},
       403,
       kOriginRefused},
      {"null origin",
       L,
       "127.0.0.1",
       "/health",
       "GET",
       {{"Host", "localhost"}, {"Origin", "null"}},
       403,
       kOriginRefused},
      {"unreadable origin counts as absent",
       L,
       "127.0.0.1",
       "/health",
       "GET",
       {{"Host", "localhost"}, {"Origin", "https://\x7f"}},
       200,
       ""},
      {"traversal stays guarded",
       L,
       "192.0.2.7",
       "//health",
       "GET",
       {{"Host", "localhost"}},
       403,
       kPeerRefused},
  };
  // `called` is reset on each row because run_guard only ever sets it to true.
  for (const auto& c : cases) {
    bool called = false;
    HttpResponse res = run_guard(c, &called);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(called, c.error.empty()) << c.name;
    // Every refusal must carry no-store and no allow-origin header, whichever check produced it.
    if (!c.error.empty()) {
      EXPECT_EQ(res.body, nlohmann::json({{"error", c.error}}).dump()) << c.name;
      EXPECT_EQ(res.headers.get("cache-control"), "no-store") << c.name;
      EXPECT_FALSE(res.headers.get("access-control-allow-origin")) << c.name;
    }
  }
}

// An allowed Origin is echoed back with Vary: Origin, and the exposed header and private-network
// grant are added.
TEST(RequestGuard, CorsOnAnswersOnly) {
  bool called = false;
  GuardCase with_origin{"",          ServicesMode::local,
                        "127.0.0.1", "/health",
                        "GET",       {{"Host", "localhost"}, {"Origin", "http://localhost:3000"}},
                        200,         ""};
  HttpResponse res = run_guard(with_origin, &called);
  EXPECT_EQ(res.headers.get("access-control-allow-origin"), "http://localhost:3000");
  EXPECT_EQ(res.headers.get("vary"), "Origin");
  EXPECT_EQ(res.headers.get("cache-control"), "no-store");  // replaces the handler's value
  EXPECT_EQ(res.headers.get("access-control-expose-headers"), "X-Window-Title");
  EXPECT_EQ(res.headers.get("access-control-allow-private-network"), "true");

  GuardCase without{"",    ServicesMode::local,     "127.0.0.1", "/health",
                    "GET", {{"Host", "localhost"}}, 200,         ""};
  // With no Origin the guard answers with "*" and adds no Vary, since the response then does not
  // depend on the request's Origin.
  res = run_guard(without, &called);
  EXPECT_EQ(res.headers.get("access-control-allow-origin"), "*");
  EXPECT_FALSE(res.headers.get("vary"));

  GuardCase preflight{"",          ServicesMode::local,
                      "127.0.0.1", "/abbr/x",
                      "OPTIONS",   {{"Host", "localhost"}, {"Origin", "http://127.0.0.1:5173"}},
                      204,         ""};
  // The reset is needed because the two earlier calls left `called` true. An OPTIONS preflight is
  // answered 204 by the guard itself, without calling the handler and with no cache-control
  // header.
  called = false;
  res = run_guard(preflight, &called);
  EXPECT_EQ(res.status, 204);
  EXPECT_FALSE(called);
  EXPECT_EQ(res.headers.get("access-control-allow-origin"), "http://127.0.0.1:5173");
  EXPECT_FALSE(res.headers.get("cache-control"));

  // A public path passes through untouched: no CORS headers, and the handler's own cache-control
  // survives.
  GuardCase public_path{"", ServicesMode::local, "127.0.0.1", "/", "GET", {}, 200, ""};
  res = run_guard(public_path, &called);
  EXPECT_FALSE(res.headers.get("access-control-allow-origin"));
  EXPECT_EQ(res.headers.get("cache-control"), "max-age=60");
}

}  // namespace
}  // namespace harlowmere::core
