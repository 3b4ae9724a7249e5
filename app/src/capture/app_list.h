#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture_provider.h"
#include "capture/capture_backend.h"

namespace harlowmere::app {

// The applications a person may pick, from what the sound server reports:
// without this process (`own_pid`) and without those lacking a name or an
// id; sorted stably by upper-cased name, byte by byte; an entry whose id
// equals the one just before it left out.
std::vector<core::AudioApp> arrange_apps(const std::vector<platform::RunningApp>& running,
                                         int32_t own_pid);

// Unicode upper case of UTF-8 text ("ß" gives "SS").
std::string upper_case(std::string_view text);

}  // namespace harlowmere::app
