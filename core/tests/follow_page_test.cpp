/*
 * Checks the /follow/ route of the full router: which room ids it serves, which headers it answers
 * with, and that its page is one self-contained HTML document.
 */
#include "app/follow_page.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/thread_pool.hpp>

#include "app/routes.h"
#include "app/status_routes.h"

namespace harlowmere::core {
namespace {

HttpResponse get(const std::string& target) {
  // Both statics are built once and shared by every test here; the pool is constructed first, so
  // it is destroyed after the router.
  static boost::asio::thread_pool pool(1);
  static const Router router = build_routes(ServicesState::create(ServicesConfig{}), pool);
  HttpRequest req;
  req.method = "GET";
  req.target = target;
  return router.handle(req);
}

TEST(FollowPage, ServesThePageOnlyForPlainRoomIds) {
  // 64 characters is the longest id the cases accept; 65 is rejected.
  const std::string id64(64, 'a');
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/follow/a", 200},
      {"/follow/abc", 200},
      {"/follow/abc-DEF_12", 200},
      {"/follow/abc-DEF_12/", 200},
      {"/follow/abc?pin=1234", 200},
      {"/follow/" + id64, 200},
      {"/follow/" + id64 + "/", 200},
      {"/follow/" + id64 + "b", 404},
      {"/follow/abc.def", 404},
      {"/follow/..", 404},
      {"/follow/a%2Eb", 404},
      {"/follow/caf%C3%A9", 404},
      {"/follow/a b", 404},
      {"/follow/", 404},
      {"/follow/abc/x", 404},
  };
  // Accepted ids use letters, digits, - and _, with an optional trailing slash or query. Rejected
  // are dots, percent escapes, spaces, an empty id and extra path segments.
  for (const auto& c : cases) {
    HttpResponse res = get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    if (c.status == 404) {
      // A rejected id must get the same body as any other unknown path.
      EXPECT_EQ(res.body, not_found().body) << c.target;
    }
  }
}

TEST(FollowPage, AnswersWithTheHeadersOfAPrivatePage) {
  HttpResponse res = get("/follow/room-0001");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.headers.get("cache-control"), "no-store");
  EXPECT_EQ(res.headers.get("referrer-policy"), "no-referrer");
  EXPECT_EQ(res.headers.get("x-content-type-options"), "nosniff");
}

TEST(FollowPage, IsOneDocumentWithItsStyleAndScriptsInside) {
  std::string body = get("/follow/room-0001").body;
  EXPECT_EQ(body.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(body.find("<style>"), std::string::npos);
  EXPECT_NE(body.find("class CaptionFeed"), std::string::npos);
  EXPECT_NE(body.find("const FollowPage"), std::string::npos);
  // No external script or stylesheet references: style and scripts must be inline.
  EXPECT_EQ(body.find("<script src="), std::string::npos);
  EXPECT_EQ(body.find("<link rel=\"stylesheet\""), std::string::npos);
  EXPECT_NE(body.find("</html>"), std::string::npos);
}

}  // namespace
}  // namespace harlowmere::core
