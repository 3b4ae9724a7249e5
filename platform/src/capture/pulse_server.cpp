/*
 * Decides, without connecting, whether a sound server socket is surely absent. The environment
 * overload gathers candidate paths, either PULSE_SERVER's space-separated entries or the user's
 * runtime socket plus the system one. It reports the first candidate only when none of them
 * exists. Any network entry, or a user folder that cannot be named, gives no answer. The process
 * overload reads the machine id from the first of two files that is not empty, and checks paths
 * with stat, which follows links.
 */
#include "capture/pulse_server.h"

#include <sys/stat.h>

#include <sstream>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace harlowmere::platform {

namespace {

constexpr const char* kSystemSocket = "/var/run/pulse/native";

// Treats an empty variable like an unset one, so a blank PULSE_RUNTIME_PATH or HOME falls through
// to the next choice.
std::optional<std::string> nonempty(const base::Environment& env, const char* name) {
  auto value = env.get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The user's socket as libpulse finds its runtime folder; unset when that
// folder cannot be told.
std::optional<std::string> user_socket(const base::Environment& env,
                                       const std::string& machine_id) {
  if (auto runtime = nonempty(env, "PULSE_RUNTIME_PATH")) return *runtime + "/native";
  if (auto runtime = nonempty(env, "XDG_RUNTIME_DIR")) return *runtime + "/pulse/native";
  if (machine_id.empty()) return std::nullopt;
  std::string config;
  if (auto home = nonempty(env, "XDG_CONFIG_HOME")) {
    config = *home + "/pulse";
  } else if (auto home = nonempty(env, "HOME")) {
    config = *home + "/.config/pulse";
  } else {
    return std::nullopt;
  }
  // Example: with HOME=/home/u, no XDG_CONFIG_HOME and machine id abc, this gives
  // /home/u/.config/pulse/abc-runtime/native.
  return config + "/" + machine_id + "-runtime/native";
}

}  // namespace

std::optional<std::string> missing_pulse_socket(const base::Environment& env,
                                                const PathExists& exists,
                                                const std::string& machine_id) {
  std::vector<std::string> sockets;
  if (auto servers = nonempty(env, "PULSE_SERVER")) {
    std::istringstream words(*servers);
    std::string server;
    while (words >> server) {
      // "{machine id}server" limits an entry to one machine; the rest names it.
      if (server.starts_with("{")) {
        const auto close = server.find('}');
        // A brace that is never closed leaves an empty entry, which fails the leading-slash test
        // below and so ends with no answer.
        server = close == std::string::npos ? std::string() : server.substr(close + 1);
      }
      if (server.starts_with("unix:")) server = server.substr(5);
      if (!server.starts_with("/")) return std::nullopt;  // over the network: not ours to judge
      sockets.push_back(server);
    }
    // A variable holding only whitespace yields no words and thus no answer.
    if (sockets.empty()) return std::nullopt;
  } else {
    auto user = user_socket(env, machine_id);
    if (!user) return std::nullopt;
    sockets = {*user, kSystemSocket};
  }
  for (const std::string& socket : sockets) {
    if (exists(socket)) return std::nullopt;
  }
  // The reported path is the first candidate: the first PULSE_SERVER socket, else the user's
  // socket.
  return sockets.front();
}

std::optional<std::string> missing_pulse_socket() {
  std::string machine_id;
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto text = base::read_file(file); text) {
      machine_id = std::string(base::trim_white_space(text.value()));
      // A file that is empty or all whitespace falls through to the next one; if both are empty,
      // the id stays empty and user_socket may name no path.
      if (!machine_id.empty()) break;
    }
  }
  return missing_pulse_socket(
      base::Environment::process(),
      [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0;
      },
      machine_id);
}

}  // namespace harlowmere::platform
