/*
 * Checks missing_pulse_socket against a table of environments, a fake set of existing paths and a
 * machine id. Each case gives the socket path the call should report as absent, or nullopt when a
 * socket is present or no local path can be named. The cases cover the session folder, a
 * PULSE_RUNTIME_PATH override, the home-folder fallback, and PULSE_SERVER given as a unix path,
 * with a bracketed id, as a network address, or empty.
 */
#include "capture/pulse_server.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace harlowmere::platform {
namespace {

// Where libpulse would look, and whether no server can be there.
TEST(PulseServer, ASocketMissingEverywhereIsNoServer) {
  // env is the whole environment the call sees, present is every path exists reports as there, and
  // missing is the expected answer.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::set<std::string> present;
    std::string machine_id;
    std::optional<std::string> missing;
  };
  // The home fallback puts this id into its folder name, as "<id>-runtime".
  const std::string mid = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const Case cases[] = {
      {"the session's folder, no socket",
       {{"XDG_RUNTIME_DIR", "/run/user/1000"}},
       {},
       mid,
       "/run/user/1000/pulse/native"},
      {"the session's socket",
       {{"XDG_RUNTIME_DIR", "/run/user/1000"}},
       {"/run/user/1000/pulse/native"},
       mid,
       std::nullopt},
      {"the system's socket",
       {{"XDG_RUNTIME_DIR", "/run/user/1000"}},
       {"/var/run/pulse/native"},
       mid,
       std::nullopt},
      {"a runtime path of its own",
       {{"PULSE_RUNTIME_PATH", "/tmp/p"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       {"/run/user/1000/pulse/native"},
       mid,
       "/tmp/p/native"},
      {"no session folder: the one under the home",
       {{"HOME", "/home/ann"}},
       {},
       mid,
       "/home/ann/.config/pulse/" + mid + "-runtime/native"},
      {"no session folder, no machine id", {{"HOME", "/home/ann"}}, {}, "", std::nullopt},
      {"no session folder, no home", {}, {}, mid, std::nullopt},
      {"PULSE_SERVER's socket", {{"PULSE_SERVER", "unix:/srv/pulse"}}, {}, mid, "/srv/pulse"},
      {"PULSE_SERVER's socket there",
       {{"PULSE_SERVER", "{" + mid + "}unix:/srv/pulse"}},
       {"/srv/pulse"},
       mid,
       std::nullopt},
      {"PULSE_SERVER over the network",
       {{"PULSE_SERVER", "/srv/pulse tcp:box:4713"}},
       {},
       mid,
       std::nullopt},
      {"PULSE_SERVER empty: the defaults",
       {{"PULSE_SERVER", ""}, {"XDG_RUNTIME_DIR", "/r"}},
       {},
       mid,
       "/r/pulse/native"},
  };
  for (const auto& c : cases) {
    const auto env = base::Environment::from_map(c.env);
    // Only the case's own present set answers, so no real file is looked at and the runs do not
    // depend on this machine.
    auto exists = [&c](const std::string& path) { return c.present.contains(path); };
    // The case name is attached so a failing row can be found in the table.
    EXPECT_EQ(missing_pulse_socket(env, exists, c.machine_id), c.missing) << c.name;
  }
}

}  // namespace
}  // namespace harlowmere::platform
