/*
 * Holds the close codes and reason sentences that relay sockets send when they refuse or end a
 * connection. The codes and reasons are not paired one to one: refusal_before_split sends
 * kForbidden with either kPageRefusedReason or kRemotePublisherReason. writer_options in
 * relay_socket.cpp uses kFellBehind when a socket's queue overflows and kGoingAway when the
 * services stop.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace harlowmere::core {

// Close codes and reasons of the relay protocol.
namespace relay_close {
// Sent by refusal_before_split when valid_room_id rejects the room id decoded from the path.
inline constexpr uint16_t kBadRoom = 4400;
inline constexpr uint16_t kBadKey = 4401;
inline constexpr uint16_t kForbidden = 4403;
inline constexpr uint16_t kNoRoom = 4404;
inline constexpr uint16_t kTakenOver = 4409;
inline constexpr uint16_t kEnded = 4410;
inline constexpr uint16_t kTooMany = 4429;
// A standard code that every follower treats as "reconnect later".
inline constexpr uint16_t kFellBehind = 1013;
// The standard WebSocket code for an endpoint that is going away; writer_options sets it as the
// shutdown code.
inline constexpr uint16_t kGoingAway = 1001;

// Each reason travels in a WebSocket close frame, where the standard leaves at most 123 bytes for
// the reason, so these stay short.
inline constexpr std::string_view kBadRoomReason = "bad room";
inline constexpr std::string_view kShortKeyReason = "a key of at least 16 characters is needed";
inline constexpr std::string_view kWrongKeyReason = "wrong key";
inline constexpr std::string_view kPageRefusedReason = "this page is not allowed to publish";
inline constexpr std::string_view kRemotePublisherReason =
    "publishing is only allowed from this computer";
inline constexpr std::string_view kPinNeededReason = "pin needed";
inline constexpr std::string_view kNoRoomReason = "no such room yet";
inline constexpr std::string_view kTakenOverReason = "another presenter took over";
inline constexpr std::string_view kEndedReason = "the session has ended";
inline constexpr std::string_view kTooManyRoomsReason = "too many rooms";
inline constexpr std::string_view kRoomFullReason = "room full";
inline constexpr std::string_view kTooManyPinsReason = "too many wrong pins, try again later";
// Goes with kFellBehind when a socket's queue passes RelaySocketOptions::queue_bytes.
inline constexpr std::string_view kFellBehindReason = "this viewer fell behind";
inline constexpr std::string_view kGoingAwayReason = "the services are stopping";
}  // namespace relay_close

}  // namespace harlowmere::core
