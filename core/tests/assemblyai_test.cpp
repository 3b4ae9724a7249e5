/*
 * Tests the AssemblyAI token helper against a scripted fake server that runs as a Python child
 * process. Each test scripts the fake's next answer, calls assemblyai_helper directly or through a
 * running services instance, and then reads the fake's log. From the log it checks the one call
 * the fake received: its method, its path, the authorization and user-agent headers, and an empty
 * body. The cases cover how answers are translated, which requests are refused before any call,
 * timeouts and refused connections, certificate checks over TLS, and the HTTP routes with their
 * origin guard and body limit.
 */
#include "helper/assemblyai.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/server.h"
#include "net/http_client.h"
#include "net/runtime.h"
#include "test_http_client.h"
#include "wait_until.h"

namespace harlowmere::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fake AssemblyAI server (a Python script) as a child process on
// 127.0.0.1 with a port of its own choosing.
class FakeAssemblyAi {
 public:
  // Starts the script with its stdout on a pipe and reads its first line, "PORT n". port_ stays 0
  // when the pipe, fork or exec fails, or when that line never comes, and SetUp turns this into a
  // failure.
  explicit FakeAssemblyAi(std::vector<std::string> extra_args = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    // In the child, stdout becomes the pipe's write end and both original descriptors are closed.
    // The parent therefore reads end of file if exec fails and the child exits with 127.
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<std::string> args = {"/usr/bin/python3", FAKE_ASSEMBLYAI_SCRIPT};
      args.insert(args.end(), extra_args.begin(), extra_args.end());
      std::vector<char*> argv;
      // execv needs mutable char pointers ending in a null. They point into args, which lives
      // until execv replaces the process.
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Only the first line is read; the parent closes its read end right after.
    FILE* from_child = ::fdopen(out[0], "r");
    unsigned port = 0;
    if (from_child && std::fscanf(from_child, "PORT %u", &port) == 1)
      port_ = static_cast<uint16_t>(port);
    if (from_child) std::fclose(from_child);
  }
  // Sends SIGTERM and then waits, so the child is reaped when the fixture goes. After a failed
  // fork pid_ is -1 and nothing is signalled.
  ~FakeAssemblyAi() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeAssemblyAi(const FakeAssemblyAi&) = delete;
  FakeAssemblyAi& operator=(const FakeAssemblyAi&) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A held answer waits until release().
  void script(int status, const std::string& body, bool hold = false) {
    // Sent as a raw POST with Connection: close; the fake's reply is not checked.
    post("/_script", json{{"status", status}, {"body", body}, {"hold", hold}}.dump());
  }
  void release() { post("/_release", "{}"); }
  // The calls received since the last look, and forgets them.
  json calls() {
    // When the fake does not answer, this returns a null json, whose size is 0 and which does not
    // equal an empty array.
    auto res =
        testing::send_raw("127.0.0.1", port_, testing::make_request("GET", "/_log", "Host: x\r\n"));
    return res ? json::parse(res->body) : json();
  }

 private:
  void post(const std::string& path, const std::string& payload) {
    testing::send_raw("127.0.0.1", port_,
                      "POST " + path +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(payload.size()) + "\r\n\r\n" + payload);
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Port 0, and both AssemblyAI bases point at the given origin. The client options let the TLS test
// add its certificate.
ServicesState state_for(const std::string& origin, HttpClient::Options client = {}) {
  ServicesConfig config;
  config.port = 0;
  config.allowed_origins = default_allowed_origins();
  config.assemblyai_streaming_base = origin;
  config.assemblyai_api_base = origin;
  ServicesState state = ServicesState::create(std::move(config));
  state.http = std::make_shared<HttpClient>(std::move(client));
  return state;
}

// A bare request with only method, target and body, for calling the helper directly without the
// route guard.
HttpRequest post(const std::string& path, const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.target = path;
  req.body = body;
  return req;
}

// Contains punctuation characters to show they are forwarded untouched as the authorization
// header. Each case also checks that the key never appears in the answer.
constexpr const char* kKey = "Abc.def_~+/=-123";
constexpr const char* kKeyRefused = "AssemblyAI did not accept the key.";

class AssemblyAiTest : public ::testing::Test {
 protected:
  // A fake that never reported a port would make every case fail confusingly, so the test stops
  // here instead.
  void SetUp() override { ASSERT_NE(fake_.port(), 0) << "the fake AssemblyAI did not start"; }
  FakeAssemblyAi fake_;
};

TEST_F(AssemblyAiTest, TranslatesAssemblyAiAnswers) {
  ServicesState state = state_for(fake_.origin());
  // The path the helper uses when the request gives no durations: 60 and 10800 seconds.
  const std::string token_path =
      "/v3/token?expires_in_seconds=60&max_session_duration_seconds=10800";
  std::string long_detail;
  // 500 characters of two bytes each make 1000 bytes. The expected detail is substr(0, 400), which
  // is 200 characters, so the cut counts characters, not bytes.
  for (int i = 0; i < 500; ++i) long_detail += "\xC3\xA9";  // "é": two bytes each

  // Each case gives the helper's request body, the fake's scripted status and body, the status and
  // JSON expected from the helper, and the method and path the fake must have seen.
  struct Case {
    const char* name;
    AssemblyAiAction action;
    std::string body;
    int fake_status;
    std::string fake_body;
    int status;
    json answer;
    std::string method;  // of the call AssemblyAI saw
    std::string path;
  };
  const std::string key_body = json{{"key", kKey}}.dump();
  // By these cases, expires_in_seconds is held between 1 and 600: 0 and -5 give 1, and 9999 gives
  // 600. max_session_duration_seconds is held between 60 and 10800: 5 gives 60, and 1000000 gives
  // 10800. Fractions are cut down (90.7 gives 90), a text value such as "120" falls back to the
  // default, and blanks around the key are trimmed.
  const Case cases[] = {
      {"token",
       AssemblyAiAction::token,
       json{{"key", std::string("  ") + kKey + "\t"}}.dump(),
       200,
       R"({"token": "tmp-1", "expires_in_seconds": 60})",
       200,
       {{"expires_in_seconds", 60}, {"token", "tmp-1"}},
       "GET",
       token_path},
      {"check",
       AssemblyAiAction::check,
       key_body,
       200,
       R"({"token": "tmp-2"})",
       200,
       {{"live", true}, {"ok", true}},
       "GET",
       token_path},
      {"low durations are held",
       AssemblyAiAction::token,
       json{{"key", kKey}, {"expires_in_seconds", 0}, {"max_session_duration_seconds", 5}}.dump(),
       200,
       R"({"token": "t"})",
       200,
       {{"expires_in_seconds", 1}, {"token", "t"}},
       "GET",
       "/v3/token?expires_in_seconds=1&max_session_duration_seconds=60"},
      {"negative and huge",
       AssemblyAiAction::token,
       json{{"key", kKey}, {"expires_in_seconds", -5}, {"max_session_duration_seconds", 1000000}}
           .dump(),
       200,
       R"({"token": "t"})",
       200,
       {{"expires_in_seconds", 1}, {"token", "t"}},
       "GET",
       "/v3/token?expires_in_seconds=1&max_session_duration_seconds=10800"},
      {"high and fractional",
       AssemblyAiAction::token,
       json::parse(std::string(R"({"key": ")") + kKey +
                   R"(", "expires_in_seconds": 9999, "max_session_duration_seconds": 90.7})")
           .dump(),
       200,
       R"({"token": "t"})",
       200,
       {{"expires_in_seconds", 600}, {"token", "t"}},
       "GET",
       "/v3/token?expires_in_seconds=600&max_session_duration_seconds=90"},
      {"fraction and text",
       AssemblyAiAction::check,
       std::string(R"({"key": ")") + kKey +
           R"(", "expires_in_seconds": 90.7, "max_session_duration_seconds": "120"})",
       200,
       R"({"token": "t"})",
       200,
       {{"live", true}, {"ok", true}},
       "GET",
       "/v3/token?expires_in_seconds=90&max_session_duration_seconds=10800"},
      {"delete answered 204",
       AssemblyAiAction::remove,
       json{{"key", kKey}, {"id", "abcd-1234"}}.dump(),
       204,
       "",
       200,
       {{"ok", true}},
       "DELETE",
       "/v2/transcript/abcd-1234"},
      {"401 with detail",
       AssemblyAiAction::token,
       key_body,
       401,
       R"({"detail": "Invalid key"})",
       401,
       {{"detail", "Invalid key"}, {"error", kKeyRefused}},
       "GET",
       token_path},
      {"403 with error member",
       AssemblyAiAction::check,
       key_body,
       403,
       R"({"error": "Forbidden"})",
       401,
       {{"detail", "Forbidden"}, {"error", kKeyRefused}},
       "GET",
       token_path},
      {"404 about the key",
       AssemblyAiAction::remove,
       json{{"key", kKey}, {"id", "abcdefgh"}}.dump(),
       404,
       R"({"error": "Invalid API Key provided"})",
       401,
       {{"detail", "Invalid API Key provided"}, {"error", kKeyRefused}},
       "DELETE",
       "/v2/transcript/abcdefgh"},
      {"404 about the transcript",
       AssemblyAiAction::remove,
       json{{"key", kKey}, {"id", "abcdefgh"}}.dump(),
       404,
       R"({"error": "Transcript not found"})",
       502,
       {{"detail", "Transcript not found"}, {"error", "AssemblyAI answered 404."}},
       "DELETE",
       "/v2/transcript/abcdefgh"},
      {"429",
       AssemblyAiAction::token,
       key_body,
       429,
       R"({"detail": "slow down", "error": "x"})",
       429,
       {{"detail", "slow down"}, {"error", "AssemblyAI says too many requests."}},
       "GET",
       token_path},
      {"long detail is cut to 200 characters",
       AssemblyAiAction::token,
       key_body,
       500,
       json{{"detail", long_detail}}.dump(),
       502,
       {{"detail", long_detail.substr(0, 400)}, {"error", "AssemblyAI answered 500."}},
       "GET",
       token_path},
      {"detail that is not text",
       AssemblyAiAction::token,
       key_body,
       500,
       R"({"detail": 5, "error": "ignored"})",
       502,
       {{"detail", ""}, {"error", "AssemblyAI answered 500."}},
       "GET",
       token_path},
      {"answer that is not JSON",
       AssemblyAiAction::token,
       key_body,
       503,
       "<html>busy</html>",
       502,
       {{"detail", ""}, {"error", "AssemblyAI answered 503."}},
       "GET",
       token_path},
      {"200 without a token",
       AssemblyAiAction::token,
       key_body,
       200,
       R"({"tok": "x"})",
       502,
       {{"detail", ""}, {"error", "AssemblyAI answered 200."}},
       "GET",
       token_path},
      {"201 with a token",
       AssemblyAiAction::token,
       key_body,
       201,
       R"({"token": "x"})",
       502,
       {{"detail", ""}, {"error", "AssemblyAI answered 201."}},
       "GET",
       token_path},
  };
  // By these cases, 401 and 403 become 401 with kKeyRefused. A 404 becomes 401 only when its
  // message is about the key, and 502 otherwise. 429 stays 429, and other failures become 502
  // naming AssemblyAI's status. The detail comes from "detail", else from "error", and is empty
  // when it is not text. A token needs status 200: 201 with a token is still 502.
  for (const Case& c : cases) {
    fake_.script(c.fake_status, c.fake_body);
    HttpResponse res = assemblyai_helper(assemblyai_upstream(state), post("/", c.body), c.action);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(json::parse(res.body), c.answer) << c.name;
    EXPECT_EQ(res.body.find(kKey), std::string::npos) << c.name << ": the key was echoed";

    // Reading the log also clears it, so each case sees exactly its own call.
    json calls = fake_.calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0]["method"], c.method) << c.name;
    EXPECT_EQ(calls[0]["path"], c.path) << c.name;
    EXPECT_EQ(calls[0]["headers"]["authorization"], kKey) << c.name;
    EXPECT_EQ(calls[0]["headers"]["user-agent"], "Harlowmere-token-helper/1") << c.name;
    // The token request carries its durations in the query and DELETE carries nothing, so the fake
    // must see an empty body.
    EXPECT_EQ(calls[0]["body"], "") << c.name;
  }
}

TEST_F(AssemblyAiTest, RefusesBadRequestsWithoutCallingAssemblyAi) {
  ServicesState state = state_for(fake_.origin());
  const std::string small = "Send a small JSON body.";
  const std::string send_key = "Send the AssemblyAI API key as \"key\".";
  const std::string send_id = "Send the transcript id as \"id\".";
  struct Case {
    AssemblyAiAction action;
    std::string body;
    std::string error;
  };
  // Just over 4096 bytes because of its 4096-character pad.
  std::string padded = json{{"key", kKey}, {"pad", std::string(4096, 'x')}}.dump();
  std::string just_fits = json{{"key", kKey}, {"pad", ""}}.dump();
  // Inserts the x's inside the pad's quotes (before the final `"}`), filling the JSON to exactly
  // 4096 bytes. Together with padded, this places the body limit between 4096 and 4097 bytes.
  just_fits.insert(just_fits.size() - 2, 4096 - just_fits.size(), 'x');
  ASSERT_EQ(just_fits.size(), 4096u);
  // Bodies that are empty, too large, not an object, or cut short get "small". A missing key, or
  // one that is not text, has 7 or 201 characters, or contains a space, a line break or "é", gets
  // send_key. An id that is missing, a number, 7 or 65 characters, with a trailing space or a "/"
  // gets send_id.
  const Case cases[] = {
      {AssemblyAiAction::token, "", small},
      {AssemblyAiAction::token, padded, small},
      {AssemblyAiAction::token, "[\"" + std::string(kKey) + "\"]", small},
      {AssemblyAiAction::token, "{\"key\": ", small},
      {AssemblyAiAction::check, "\"text\"", small},
      {AssemblyAiAction::token, "{}", send_key},
      {AssemblyAiAction::token, R"({"key": 12345678})", send_key},
      {AssemblyAiAction::token, R"({"key": "abc4567"})", send_key},            // 7 characters
      {AssemblyAiAction::token, R"({"key": "abcd 12345"})", send_key},         // space inside
      {AssemblyAiAction::token, R"({"key": "abcd\r\nX-Evil: 1"})", send_key},  // header injection
      {AssemblyAiAction::check, R"({"key": "abcdéfgh"})", send_key},
      {AssemblyAiAction::token, json{{"key", std::string(201, 'a')}}.dump(), send_key},
      {AssemblyAiAction::remove, json{{"key", kKey}}.dump(), send_id},
      {AssemblyAiAction::remove, json{{"key", kKey}, {"id", "abcd-1234 "}}.dump(), send_id},
      {AssemblyAiAction::remove, json{{"key", kKey}, {"id", "abc/../x1"}}.dump(), send_id},
      {AssemblyAiAction::remove, json{{"key", kKey}, {"id", "abc1234"}}.dump(), send_id},
      {AssemblyAiAction::remove, json{{"key", kKey}, {"id", std::string(65, 'a')}}.dump(), send_id},
      {AssemblyAiAction::remove, json{{"key", kKey}, {"id", 12345678}}.dump(), send_id},
  };
  for (const Case& c : cases) {
    HttpResponse res = assemblyai_helper(assemblyai_upstream(state), post("/", c.body), c.action);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(json::parse(res.body), (json{{"error", c.error}})) << c.body;
  }
  // None of the refused requests may reach the fake, so its log is still an empty array.
  EXPECT_EQ(fake_.calls(), json::array());

  // The largest body still taken, with the longest key and id.
  fake_.script(200, R"({"token": "t"})");
  EXPECT_EQ(
      assemblyai_helper(assemblyai_upstream(state), post("/", just_fits), AssemblyAiAction::token)
          .status,
      200);
  // A 200-character key and a 64-character id are the longest that pass.
  std::string longest = json{{"key", std::string(200, 'k')}, {"id", std::string(64, '9')}}.dump();
  fake_.script(200, "{}");
  EXPECT_EQ(
      assemblyai_helper(assemblyai_upstream(state), post("/", longest), AssemblyAiAction::remove)
          .status,
      200);
  // Exactly the two accepted requests reached the fake.
  EXPECT_EQ(fake_.calls().size(), 2u);
}

TEST_F(AssemblyAiTest, SlowOrMissingAssemblyAiIsReportedAsUnreachable) {
  ServicesState state = state_for(fake_.origin());
  // Never answered while the helper waits: only its own timeout ends the call.
  fake_.script(200, R"({"token": "late"})", true);
  // The helper's own 300 ms timeout ends the call, since the fake holds its answer indefinitely.
  HttpResponse slow =
      assemblyai_helper(assemblyai_upstream(state), post("/", json{{"key", kKey}}.dump()),
                        AssemblyAiAction::token, std::chrono::milliseconds(300));
  // Releases the held answer so that the fake's pending request ends.
  fake_.release();
  EXPECT_EQ(slow.status, 502);
  std::string error = json::parse(slow.body)["error"];
  EXPECT_EQ(error.rfind("Could not reach AssemblyAI: ", 0), 0u) << error;
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;

  // Nothing listens on a port the fake held a moment ago.
  uint16_t closed;
  {
    // Once this scope ends, the fake is killed and the port it held has no listener, so the
    // connection is refused.
    FakeAssemblyAi gone;
    closed = gone.port();
  }
  ServicesState nowhere = state_for("http://127.0.0.1:" + std::to_string(closed));
  HttpResponse refused = assemblyai_helper(
      assemblyai_upstream(nowhere), post("/", json{{"key", kKey}, {"id", "abcdefgh"}}.dump()),
      AssemblyAiAction::remove);
  EXPECT_EQ(refused.status, 502);
  error = json::parse(refused.body)["error"];
  EXPECT_EQ(error.rfind("Could not reach AssemblyAI: ", 0), 0u) << error;
  // The key must not leak into the error text, even when the connection fails.
  EXPECT_EQ(error.find(kKey), std::string::npos);
}

// A certificate for 127.0.0.1 made for the test, and the fake serving TLS.
TEST(AssemblyAiTls, ChecksTheCertificateAgainstTheGivenAuthority) {
  // One directory per process, so parallel runs do not share key files.
  fs::path dir = fs::temp_directory_path() / ("harlowmere-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string();
  std::string key = (dir / "key.pem").string();
  // A self-signed EC certificate for a single day. The subjectAltName IP entry is what lets the
  // client accept it for 127.0.0.1. It needs openssl on the PATH.
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  {
    FakeAssemblyAi fake({"--cert", cert, "--key", key});
    ASSERT_NE(fake.port(), 0);
    std::string origin = "https://127.0.0.1:" + std::to_string(fake.port());
    std::string body = json{{"key", kKey}}.dump();

    // With the certificate passed in the client options, the handshake succeeds. No script was
    // set, so "fake-token" comes from the fake's default answer.
    HttpResponse trusted = assemblyai_helper(assemblyai_upstream(state_for(origin, {cert})),
                                             post("/", body), AssemblyAiAction::token);
    EXPECT_EQ(trusted.status, 200) << trusted.body;
    EXPECT_EQ(json::parse(trusted.body)["token"], "fake-token");

    // Without that certificate, verification fails and the helper reports it like any other
    // unreachable AssemblyAI.
    HttpResponse untrusted = assemblyai_helper(assemblyai_upstream(state_for(origin)),
                                               post("/", body), AssemblyAiAction::token);
    EXPECT_EQ(untrusted.status, 502);
    std::string error = json::parse(untrusted.body)["error"];
    EXPECT_EQ(error.rfind("Could not reach AssemblyAI: ", 0), 0u) << error;
  }
  fs::remove_all(dir);
}

// The routes on a real server: blocking pool, guard, body limits.
TEST_F(AssemblyAiTest, RoutesAnswerOverHttp) {
  Runtime runtime(2, 2);
  // run_services reports the bound port through this promise, or nullopt when binding failed.
  std::promise<std::optional<uint16_t>> bound;
  auto registry = run_services(runtime, state_for(fake_.origin()),
                               [&](std::optional<uint16_t> port) { bound.set_value(port); });
  std::optional<uint16_t> port = bound.get_future().get();
  ASSERT_TRUE(port);

  // The default Origin is one the default allowed list accepts, as the CORS header checked below
  // shows.
  auto send = [&](const std::string& path, const std::string& body,
                  const std::string& origin = "http://localhost:3000") {
    return testing::send_raw(
        "127.0.0.1", *port,
        "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nOrigin: " + origin +
            "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  };

  fake_.script(200, R"({"token": "over-http"})");
  auto token = send("/assemblyai/token", json{{"key", kKey}}.dump());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 200);
  EXPECT_EQ(json::parse(token->body), (json{{"expires_in_seconds", 60}, {"token", "over-http"}}));
  // The allowed Origin is echoed back, and the token answer must not be cached.
  EXPECT_EQ(token->headers["access-control-allow-origin"], "http://localhost:3000");
  EXPECT_EQ(token->headers["cache-control"], "no-store");

  // While one page waits on a slow AssemblyAI, other requests are answered.
  fake_.script(200, R"({"token": "slow"})", true);
  (void)fake_.calls();
  auto slow = std::async(std::launch::async, [&] {
    return send("/assemblyai/check", json{{"key", kKey}}.dump());
  });
  // Only once the held call has reached the fake does the health check below show that other
  // requests are served while it waits.
  ASSERT_TRUE(harlowmere::testing::wait_until([&] { return !fake_.calls().empty(); }))
      << "the slow call never reached AssemblyAI";
  auto health = testing::send_raw("127.0.0.1", *port, testing::make_request("GET", "/health"));
  EXPECT_TRUE(health && health->status == 200);
  // A zero-second wait only checks the future's state: the slow call must still be pending.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the slow call was answered before AssemblyAI answered it";
  fake_.release();
  auto checked = slow.get();
  ASSERT_TRUE(checked);
  EXPECT_EQ(json::parse(checked->body), (json{{"live", true}, {"ok", true}}));

  // 5000 bytes is over the 4096-byte limit, so the route refuses it with the same small-body
  // error.
  auto oversize = send("/assemblyai/delete", std::string(5000, ' '));
  ASSERT_TRUE(oversize);
  EXPECT_EQ(oversize->status, 400);
  EXPECT_EQ(json::parse(oversize->body)["error"], "Send a small JSON body.");

  auto refused = send("/assemblyai/token", json{{"key", kKey}}.dump(), "https://elsewhere.example");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // Clears the log, so the final check sees only what the GET request caused.
  fake_.calls();

  auto wrong_method =
      testing::send_raw("127.0.0.1", *port, testing::make_request("GET", "/assemblyai/token"));
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  // A GET on a POST route is answered 405 without any call to the fake.
  EXPECT_EQ(fake_.calls(), json::array());

  // Stops the server and waits up to five seconds for its connections to end before the runtime is
  // destroyed.
  registry->shutdown();
  registry->wait_until_empty(std::chrono::seconds(5));
}

}  // namespace
}  // namespace harlowmere::core
