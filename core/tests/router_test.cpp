/*
 * Tests the router's matching of raw request targets to method and path patterns. A sample router
 * has handlers that echo their own name and captured parameters, so each response body shows which
 * route matched and what it captured.
 */
#include "net/router.h"

#include <gtest/gtest.h>

namespace harlowmere::core {
namespace {

Router sample_router() {
  Router router;
  // Each handler writes its name and then " key=value" for every captured parameter. For example,
  // "/follow/abc" gives "follow room=abc".
  auto named = [](std::string name) {
    return [name](const HttpRequest&, const RouteParams& params) {
      HttpResponse res;
      res.body = name;
      for (const auto& [k, v] : params) res.body += " " + k + "=" + v;
      return res;
    };
  };
  router.add("GET", "/", named("index"));
  router.add("GET", "/follow/:room", named("follow"));
  router.add("GET", "/follow/:room/", named("follow/"));
  router.add("GET", "/abbr", named("abbr"));
  router.add("GET", "/abbr/", named("abbr/"));
  router.add("GET", "/abbr/*term", named("term"));
  router.add("POST", "/assemblyai/token", named("token"));
  // The fallback answers paths that no route matches, with 404 and "fallback".
  router.set_fallback([](const HttpRequest&, const RouteParams&) {
    HttpResponse res;
    res.status = 404;
    res.body = "fallback";
    return res;
  });
  return router;
}

// The query is ignored. ":room" captures exactly one non-empty segment without decoding it, and
// "*term" captures the rest of the path, slashes and dot segments included. "//abbr" and
// "/follow/../abbr" match nothing because paths are never normalised. HEAD is served by a GET
// route. A known path with the wrong method gets 405 with an empty body, while an unknown path
// falls back whatever the method.
TEST(Router, MatchesRawPaths) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "index"},
      {"GET", "/?x=1", 200, "index"},
      {"GET", "/follow/abc", 200, "follow room=abc"},
      {"GET", "/follow/abc/", 200, "follow/ room=abc"},
      {"GET", "/follow/", 404, "fallback"},
      {"GET", "/follow//", 404, "fallback"},
      {"GET", "/follow/../abbr", 404, "fallback"},
      {"GET", "/follow/a%2Fb", 200, "follow room=a%2Fb"},
      {"GET", "/abbr", 200, "abbr"},
      {"GET", "/abbr/", 200, "abbr/"},
      {"GET", "/abbr/a/b", 200, "term term=a/b"},
      {"GET", "/abbr/%2F", 200, "term term=%2F"},
      {"GET", "//abbr", 404, "fallback"},
      {"GET", "/abbr/./x", 200, "term term=./x"},
      {"HEAD", "/abbr", 200, "abbr"},
      {"POST", "/abbr", 405, ""},
      {"GET", "/assemblyai/token", 405, ""},
      {"OPTIONS", "/", 405, ""},
      {"DELETE", "/nothing", 404, "fallback"},
  };
  Router router = sample_router();
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    HttpResponse res = router.handle(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

// The Allow header on a 405 lists the methods the path accepts, with HEAD included because GET
// serves it.
TEST(Router, AllowHeaderNamesTheMethods) {
  HttpRequest req;
  req.method = "PUT";
  req.target = "/";
  EXPECT_EQ(sample_router().handle(req).headers.get("allow"), "GET,HEAD");
}

}  // namespace
}  // namespace harlowmere::core
