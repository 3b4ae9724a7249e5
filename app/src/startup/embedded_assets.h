#pragma once

#include <span>

#include "shell/assets.h"

// Tables written at build time by pack_assets (see cmake/PackAssets.cmake).
namespace harlowmere::assets {

// Every file under ui/, keyed "/path" from that folder.
std::span<const platform::PackedAsset> ui_assets();
// The bundle icons of app/icons/: "/32x32.png", "/128x128.png",
// "/128x128@2x.png".
std::span<const platform::PackedAsset> app_icons();

}  // namespace harlowmere::assets
