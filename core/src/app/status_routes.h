/*
 * Declares the status route handlers and the name and version they report. The version is
 * base::kVersion, so /health and /.well-known change with the build's version.
 */
#pragma once

#include "app/services_state.h"
#include "base/version.h"
#include "net/http_message.h"

namespace harlowmere::core {

inline constexpr std::string_view kServicesName = "harlowmere";
inline constexpr std::string_view kServicesVersion = base::kVersion;

HttpResponse services_index();
nlohmann::json health_report(const ServicesState& state);
HttpResponse health(const ServicesState& state);
HttpResponse well_known(const ServicesState& state, const HttpRequest& request);
HttpResponse not_found();

}  // namespace harlowmere::core
