#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/environment.h"

namespace harlowmere::platform {

// Whether a path exists; the real one follows links, as a connect does.
using PathExists = std::function<bool(const std::string& path)>;

// Where no sound server can be: the socket libpulse would reach for the
// user's server when no socket exists at any place it tries (PULSE_SERVER's
// sockets, else the user's and the system's default ones). Unset when a
// server may be there: one of those sockets exists, PULSE_SERVER names a
// server over the network, or the user's place cannot be told (no home, no
// machine id). A server named only on the X display or in client.conf is
// not looked for.
std::optional<std::string> missing_pulse_socket(const base::Environment& env,
                                                const PathExists& exists,
                                                const std::string& machine_id);

// The same for this process: its environment, the file system and the
// machine id of /etc/machine-id (or D-Bus's copy).
std::optional<std::string> missing_pulse_socket();

}  // namespace harlowmere::platform
