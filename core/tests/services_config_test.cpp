/*
 * Tests how the services configuration is built from environment variables: port parsing, the data
 * directory, host and mode, allowed origins, the glossary file, the engine URL and probing for a
 * free port. Each case builds an Environment from a map, so nothing depends on the real process
 * environment. The probe range is passed in, so fixed-port rows give it an empty range and the
 * probe test supplies ports it controls.
 */
#include "app/services_config.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/data_dir.h"
#include "test_http_client.h"

namespace harlowmere::core {
namespace {

// Accepted ports are decimal digits with at most one leading plus and any leading zeros, from 0 to
// 65535. Surrounding spaces, a sign with no digits, a minus sign, overflow and non-digit
// characters all give no value.
TEST(ServicesConfig, PortGrammar) {
  struct Case {
    const char* text;
    std::optional<uint16_t> port;
  } cases[] = {
      {"8790", 8790},      {"+8790", 8790}, {"0", 0},
      {"65535", 65535},    {"007", 7},      {"65536", {}},
      {"-1", {}},          {"+", {}},       {"", {}},
      {"8790 ", {}},       {" 8790", {}},   {"++1", {}},
      {"99999999999", {}}, {"8o", {}},      {"\xd9\xa1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

// HARLOWMERE_DATA_DIR wins whenever it is set and usable, even when empty. Otherwise the path is
// built under HOME, and with no HOME the same path is built under ".". The last row shows that a
// set but unusable value falls through to HOME.
TEST(ServicesConfig, DataDir) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {{{"HARLOWMERE_DATA_DIR", "/tmp/x"}, {"HOME", "/home/a"}}, "/tmp/x"},
      {{{"HARLOWMERE_DATA_DIR", ""}, {"HOME", "/home/a"}}, ""},
      {{{"HOME", "/home/a"}}, "/home/a/Library/Application Support/Harlowmere"},
      {{}, "./Library/Application Support/Harlowmere"},
      {{{"HARLOWMERE_DATA_DIR", "/tmp/\xff"}, {"HOME", "/h"}},
       "/h/Library/Application Support/Harlowmere"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_dir(base::Environment::from_map(c.env)).string(), c.expected);
  }
}

// An empty probe range beyond any port in use, so the fixed-port rows never probe.
constexpr PortRange kNoProbe{1, 0};

TEST(ServicesConfig, EnvironmentToConfiguration) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool lan;
    std::string host;
    ServicesMode mode;
    uint16_t port;
  } cases[] = {
      {"defaults", {{"HARLOWMERE_PORT", "9000"}}, false, "127.0.0.1", ServicesMode::local, 9000},
      {"server mode",
       {{"HARLOWMERE_MODE", "server"}, {"HARLOWMERE_PORT", "1"}},
       false,
       "0.0.0.0",
       ServicesMode::server,
       1},
      {"mode is case-sensitive",
       {{"HARLOWMERE_MODE", "Server"}, {"HARLOWMERE_PORT", "1"}},
       false,
       "127.0.0.1",
       ServicesMode::local,
       1},
      {"mode with spaces",
       {{"HARLOWMERE_MODE", " server"}, {"HARLOWMERE_PORT", "1"}},
       false,
       "127.0.0.1",
       ServicesMode::local,
       1},
      {"server mode with host",
       {{"HARLOWMERE_MODE", "server"}, {"HARLOWMERE_HOST", "::1"}, {"HARLOWMERE_PORT", "1"}},
       false,
       "::1",
       ServicesMode::server,
       1},
      {"lan wins over host",
       {{"HARLOWMERE_HOST", "127.0.0.1"}, {"HARLOWMERE_PORT", "1"}},
       true,
       "0.0.0.0",
       ServicesMode::local,
       1},
      {"empty host taken",
       {{"HARLOWMERE_HOST", ""}, {"HARLOWMERE_PORT", "1"}},
       false,
       "",
       ServicesMode::local,
       1},
      {"non-UTF-8 host ignored",
       {{"HARLOWMERE_HOST", "\xc3("}, {"HARLOWMERE_PORT", "1"}},
       false,
       "127.0.0.1",
       ServicesMode::local,
       1},
      {"zero port kept", {{"HARLOWMERE_PORT", "0"}}, false, "127.0.0.1", ServicesMode::local, 0},
  };
  for (const auto& c : cases) {
    ServicesConfig config =
        build_services_config(base::Environment::from_map(c.env), c.lan, kNoProbe);
    EXPECT_EQ(config.host, c.host) << c.name;
    EXPECT_EQ(config.mode, c.mode) << c.name;
    EXPECT_EQ(config.port, c.port) << c.name;
  }
}

TEST(ServicesConfig, OriginsGlossaryAndEngine) {
  auto build = [](std::map<std::string, std::string> env) {
    env["HARLOWMERE_PORT"] = "1";
    env["HARLOWMERE_DATA_DIR"] = "/data";
    return build_services_config(base::Environment::from_map(env), false, kNoProbe);
  };
  // These are the defaults used when HARLOWMERE_ALLOWED_ORIGINS is unset.
  EXPECT_EQ(build({}).allowed_origins,
            (std::vector<std::string>{"https://ostrovel.example", "https://www.ostrovel.example",
                                      "https://harlowmere.localhost", "http://localhost:*",
                                      "http://127.0.0.1:*", "https://localhost:*",
                                      "harlowmere://localhost", "http://harlowmere.localhost",
                                      "https://harlowmere.localhost"}));
  EXPECT_EQ(build({}).allowed_origins.size(), 9u);
  // The list is split on commas, each entry is trimmed of whitespace including tabs and wide
  // spaces, and empty entries are dropped.
  EXPECT_EQ(
      build({{"HARLOWMERE_ALLOWED_ORIGINS", " http://a ,,\u3000https://b\t, "}}).allowed_origins,
      (std::vector<std::string>{"http://a", "https://b"}));
  // An empty or blank variable gives an empty list, not the defaults.
  EXPECT_TRUE(build({{"HARLOWMERE_ALLOWED_ORIGINS", ""}}).allowed_origins.empty());
  EXPECT_TRUE(build({{"HARLOWMERE_ALLOWED_ORIGINS", " , ,"}}).allowed_origins.empty());
  // The glossary defaults to glossary.json in the data directory, and the engine URL defaults to
  // kSpeechEngineUrl. An empty HARLOWMERE_ENGINE_URL, or server mode, leaves the engine URL with
  // no value.
  EXPECT_EQ(build({}).glossary_file, "/data/glossary.json");
  EXPECT_EQ(build({{"HARLOWMERE_GLOSSARY_FILE", "g.json"}}).glossary_file, "g.json");
  EXPECT_EQ(build({}).engine_url, std::string(kSpeechEngineUrl));
  EXPECT_EQ(build({{"HARLOWMERE_ENGINE_URL", "ws://x"}}).engine_url, "ws://x");
  EXPECT_FALSE(build({{"HARLOWMERE_ENGINE_URL", ""}}).engine_url);
  EXPECT_FALSE(build({{"HARLOWMERE_MODE", "server"}}).engine_url);
}

// Holds a listening socket on 127.0.0.1:port for the life of the object.
class HeldPort {
 public:
  // Binding and listening on loopback makes the port look taken to the probe, and ok() is false if
  // the bind failed.
  explicit HeldPort(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0;
  }
  ~HeldPort() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The probe takes the first free port in the range, and falls back to the range's start when every
// port is taken. An invalid HARLOWMERE_PORT (above 65535) and a host that does not resolve still
// get a probed port. The test needs three consecutive ports starting at base, and 0 is treated as
// none found.
TEST(ServicesConfig, PortProbeSkipsTakenPorts) {
  uint16_t base = testing::free_port_run(3);
  ASSERT_NE(base, 0);
  PortRange range{base, static_cast<uint16_t>(base + 2)};
  auto env = base::Environment::from_map({});
  EXPECT_EQ(build_services_config(env, false, range).port, base);
  {
    HeldPort first(base);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(build_services_config(env, false, range).port, base + 1);
    HeldPort second(base + 1), third(base + 2);
    ASSERT_TRUE(second.ok() && third.ok());
    EXPECT_EQ(build_services_config(env, false, range).port, base);  // all taken: the first
  }
  auto bad_port = base::Environment::from_map({{"HARLOWMERE_PORT", "70000"}});
  EXPECT_EQ(build_services_config(bad_port, false, range).port, base);
  auto unresolvable =
      base::Environment::from_map({{"HARLOWMERE_HOST", testing::kUnresolvableHost}});
  EXPECT_EQ(build_services_config(unresolvable, false, range).port, base);
}

}  // namespace
}  // namespace harlowmere::core
