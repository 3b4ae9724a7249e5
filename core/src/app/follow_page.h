#pragma once

#include <span>
#include <string_view>

#include "base/embedded_files.h"
#include "net/http_message.h"
#include "net/router.h"

namespace harlowmere::embedded {
// The follow page, assembled into one document at build time ("follow/index.html").
std::span<const base::EmbeddedFile> follow_page();
}  // namespace harlowmere::embedded

namespace harlowmere::core {

// True when `room` (raw, as in the path) is 1 to 64 ASCII letters, digits,
// "_" or "-". Looser than the relay's rule on length, so a short id still
// gets the page and learns from the relay what is wrong.
bool is_follow_room(std::string_view room);

// GET /follow/:room and /follow/:room/: the one page for every room, which
// reads its room from its own address; any other id gets the not-found answer.
HttpResponse serve_follow_page(const RouteParams& params);

}  // namespace harlowmere::core
