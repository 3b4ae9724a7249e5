/*
 * Exercises the relay's room logic through its public calls. Presenters open or take over rooms
 * with a key and an optional PIN, and viewers join rooms. Publisher messages are normalised,
 * folded into room state and forwarded. Each viewer starts with a snapshot. The RelayTest fixture
 * shares one FakeClock with every Relay it builds, so tests move time only through advance, and
 * reset rebuilds the relay when limits or the test room key change. Its presenter and viewer
 * helpers draw fresh connection ids and RecordingSender objects, so each test can read back what a
 * peer was sent and how it was closed. Free-standing tests cover room id validation,
 * number_or_zero, message normalisation and follow URL choice, and the last test publishes from
 * several threads while viewers come and go.
 */
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "net/outgoing_queue.h"
#include "relay_test_support.h"

namespace harlowmere::core {
namespace {

using nlohmann::json;
using testing::FakeClock;
using testing::RecordingSender;

// Nine bytes of letters, digits and '-', inside the range valid_room_id accepts.
constexpr const char* kRoom = "room-0001";
// Exactly 16 characters, the shortest key length the admission test accepts.
constexpr const char* kKey = "0123456789abcdef";

// Flattens an admission result into one comparable string: "admitted" for no refusal, else the
// optional message and a space, then the numeric code, a space and the reason. For example, code
// 4401, reason "wrong key" and no message give "4401 wrong key".
std::string refusal_text(const std::optional<Refusal>& r) {
  if (!r) return "admitted";
  return (r->message ? *r->message + " " : std::string()) + std::to_string(r->code) + " " +
         r->reason;
}

class RelayTest : public ::testing::Test {
 protected:
  // clock_ is declared before relay_, so it exists when reset hands it to the first Relay. Every
  // later reset reuses the same clock, so advance moves time for whichever relay is current.
  RelayTest() : clock_(std::make_shared<FakeClock>()) { reset(RelayLimits{}); }

  // Replaces the relay wholesale, dropping all rooms, presenters, lockouts and counters. Tests
  // call it before admitting anyone whenever they need other limits or another test room key.
  void reset(RelayLimits limits, std::string test_key = std::string(kDefaultTestRoomKey)) {
    relay_ = std::make_unique<Relay>(limits, std::move(test_key), clock_);
  }

  // A connection as a test sees it: the id the relay knows it by, and a sender that records every
  // text written to it and any close.
  struct Peer {
    uint64_t id = 0;
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  };

  // Draws a fresh connection id and admits a presenter with one follow URL built from the room id.
  // The refusal is written back only when a pointer is given, so callers that ignore it still get
  // the Peer. local is passed through and later shows up as the room summary's local flag.
  Peer presenter(const std::string& room = kRoom, const std::string& key = kKey,
                 const std::string& pin = "", std::optional<Refusal>* refusal = nullptr,
                 bool local = true) {
    Peer p;
    p.id = relay_->next_connection_id();
    auto r =
        relay_->admit_presenter(room, key, pin, p.id, p.sender, {"http://x/follow/" + room}, local);
    if (refusal) *refusal = r;
    return p;
  }
  // remote and peer_ip go straight to admit_viewer. peer_ip is the value the wrong-PIN lockout is
  // tracked by, as the lockout test shows by varying it.
  Peer viewer(const std::string& room = kRoom, const std::string& pin = "", bool remote = false,
              std::optional<Refusal>* refusal = nullptr, const std::string& peer_ip = "127.0.0.1") {
    Peer v;
    v.id = relay_->next_connection_id();
    auto r = relay_->admit_viewer(room, pin, v.id, v.sender, remote, peer_ip);
    if (refusal) *refusal = r;
    return v;
  }
  // Passes the message as serialized text, the way a socket delivers it, under the peer's id. The
  // relay uses that id to ignore replaced or departed presenters.
  void publish(const Peer& p, const json& message, const std::string& room = kRoom) {
    relay_->apply_publisher_message(room, p.id, message.dump());
  }

  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Relay> relay_;
};

// Covers both length boundaries (7/8 and 64/65 bytes) and shows that '.', space, '/', a non-ASCII
// letter and the empty id are refused, while letters, digits, '-' and '_' pass.
TEST(RoomIdTest, AcceptsOnlyEightToSixtyFourSafeAsciiBytes) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"abc-DEF_12", true},         {std::string(8, 'a'), true},   {std::string(64, 'Z'), true},
      {std::string(7, 'a'), false}, {std::string(65, 'a'), false}, {"room.0001", false},
      {"room 0001", false},         {"roomé0001", false},          {"", false},
      {"room/0001", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_room_id(c.id), c.valid) << c.id;
}

TEST_F(RelayTest, PresenterAdmissionRules) {
  std::optional<Refusal> r;
  Peer first = presenter(kRoom, kKey, "", &r);
  EXPECT_EQ(refusal_text(r), "admitted");

  // Length is counted in characters and checked before the room's key.
  presenter(kRoom, "012345678901234", "", &r);
  EXPECT_EQ(refusal_text(r), "4401 a key of at least 16 characters is needed");
  presenter("room-multi", "ééééééééééééééé", "", &r);  // 15 characters, 30 bytes
  EXPECT_EQ(refusal_text(r), "4401 a key of at least 16 characters is needed");
  presenter("room-multi", "éééééééééééééééé", "", &r);
  EXPECT_EQ(refusal_text(r), "admitted");

  // A wrong key for a room that already has a presenter is refused without touching that
  // presenter: an empty close string means first was never closed.
  Peer wrong = presenter(kRoom, "fedcba9876543210", "", &r);
  EXPECT_EQ(refusal_text(r), "4401 wrong key");
  EXPECT_EQ(first.sender->close(), "");

  // The right key from a new connection takes the room over. The old presenter is closed with 4409
  // and the newcomer stays open.
  Peer second = presenter(kRoom, kKey, "", &r);
  EXPECT_EQ(refusal_text(r), "admitted");
  EXPECT_EQ(first.sender->close(), "4409 another presenter took over");
  EXPECT_EQ(second.sender->close(), "");
  // The replaced presenter leaving changes nothing for the room.
  relay_->presenter_left(kRoom, first.id);
  std::vector<RoomListing> rooms;
  // next_room_summary reports rooms through a callback. Each listing must still show a presenter,
  // since first.id no longer owns the room.
  relay_->next_room_summary([&](const RoomListing& l) { rooms.push_back(l); });
  for (const auto& l : rooms) EXPECT_TRUE(l.presenter) << l.room;
}

TEST_F(RelayTest, InfoMessageListsLimitsAndUrlsWithSortedKeys) {
  Peer p = presenter();
  auto raw = p.sender->raw_texts();
  ASSERT_EQ(raw.size(), 1u);
  // The info text is compared byte for byte, so keys must come out sorted, the rate prints as the
  // float 60.0, and viewers starts at 0. These numbers are the RelayLimits defaults.
  EXPECT_EQ(raw[0],
            R"({"limits":{"history":500,"idle_hours":2,"max_hours":24,"max_rooms":20,)"
            R"("max_viewers":500,"message_bytes":32768,"publisher_per_second":60.0},)"
            R"("room":"room-0001","t":"info","urls":["http://x/follow/room-0001"],"viewers":0})");

  RelayLimits odd;
  // Infinity has no JSON number form, and the info message carries null for the rate instead.
  odd.publisher_per_second = std::numeric_limits<double>::infinity();
  reset(odd);
  EXPECT_TRUE(presenter().sender->last_text()["limits"]["publisher_per_second"].is_null());
}

TEST_F(RelayTest, RoomLimitCountsOnlyNewRooms) {
  RelayLimits limits;
  limits.max_rooms = 2;
  reset(limits);
  std::optional<Refusal> r;
  presenter("room-a-001");
  presenter("room-b-001");
  // With max_rooms at 2, a third id is refused with 4429. Rejoining an existing room is admitted,
  // because only new rooms count against the limit.
  presenter("room-c-001", kKey, "", &r);
  EXPECT_EQ(refusal_text(r), "4429 too many rooms");
  presenter("room-a-001", kKey, "", &r);
  EXPECT_EQ(refusal_text(r), "admitted");
  EXPECT_EQ(relay_->room_count(), 2u);
}

TEST_F(RelayTest, ViewerAdmissionRules) {
  std::optional<Refusal> r;
  viewer(kRoom, "", false, &r);
  // Before any presenter opens the room, the refusal carries a wait message the page can act on.
  EXPECT_EQ(refusal_text(r), R"({"t":"wait"} 4404 no such room yet)");

  Peer p = presenter(kRoom, kKey, "1234");
  viewer(kRoom, "", false, &r);
  // The bad field tells an empty PIN (false) from a wrong one (true). "12345" carries the right
  // PIN as a prefix and still counts as wrong.
  EXPECT_EQ(refusal_text(r), R"({"bad":false,"need":"pin","t":"auth"} 4403 pin needed)");
  viewer(kRoom, "9999", false, &r);
  EXPECT_EQ(refusal_text(r), R"({"bad":true,"need":"pin","t":"auth"} 4403 pin needed)");
  viewer(kRoom, "12345", false, &r);
  EXPECT_EQ(refusal_text(r), R"({"bad":true,"need":"pin","t":"auth"} 4403 pin needed)");

  Peer v = viewer(kRoom, "1234", true, &r);
  EXPECT_EQ(refusal_text(r), "admitted");
  // An admitted viewer's first text is the snapshot, with no bubbles, no live line, and stopped
  // meta while nothing was published. The presenter is then sent the new viewer count.
  EXPECT_EQ(v.sender->raw_texts().at(0),
            R"({"bubbles":[],"live":null,"meta":{"state":"stopped","t":"meta","title":""},)"
            R"("needsPin":true,"t":"snapshot"})");
  EXPECT_EQ(p.sender->last_text(), (json{{"t", "viewers"}, {"n", 1}}));

  // A presenter coming back without a PIN removes it; viewers already in stay.
  Peer back = presenter(kRoom, kKey, "");
  // The PIN is gone, so any PIN text is accepted. The count reaching 2 shows viewer v survived the
  // takeover.
  Peer free = viewer(kRoom, "anything", false, &r);
  EXPECT_EQ(refusal_text(r), "admitted");
  EXPECT_EQ(free.sender->texts().at(0)["needsPin"], false);
  EXPECT_EQ(back.sender->last_text(), (json{{"t", "viewers"}, {"n", 2}}));

  // Leaving lowers the count the current presenter is sent. Repeating the same id, or naming an
  // unknown room, is ignored.
  relay_->viewer_left(kRoom, v.id);
  EXPECT_EQ(back.sender->last_text(), (json{{"t", "viewers"}, {"n", 1}}));
  relay_->viewer_left(kRoom, v.id);  // twice is no error
  relay_->viewer_left("no-such-room", v.id);
}

TEST_F(RelayTest, FullRoomRefusesWithoutMessage) {
  RelayLimits limits;
  limits.max_viewers = 3;
  reset(limits);
  presenter();
  for (int i = 0; i < 3; ++i) viewer();
  std::optional<Refusal> r;
  viewer(kRoom, "", false, &r);
  // A full room's refusal has no message part, so refusal_text is only the code and the reason.
  EXPECT_EQ(refusal_text(r), "4429 room full");
}

TEST_F(RelayTest, WrongPinsLockOutTheGuessingPeerForAWhile) {
  presenter(kRoom, kKey, "4321");
  const std::string guesser = "192.168.1.50";
  std::optional<Refusal> r;
  // Each of the kWrongPinLimit guesses from one peer_ip is refused as an ordinary 4403 while the
  // count builds.
  for (uint32_t i = 0; i < kWrongPinLimit; ++i) {
    viewer(kRoom, std::to_string(1000 + i), true, &r, guesser);
    ASSERT_EQ(r->code, 4403) << i;
  }
  // Locked: even the right PIN from that peer is not checked until the
  // lock-out ends; every other peer is unaffected.
  viewer(kRoom, "4321", true, &r, guesser);
  EXPECT_EQ(refusal_text(r), "4429 too many wrong pins, try again later");
  viewer(kRoom, "4321", true, &r, "192.168.1.51");
  EXPECT_EQ(refusal_text(r), "admitted");
  // A wrong PIN from a different address is still only refused with 4403; the lock on guesser does
  // not spread to it.
  viewer(kRoom, "0000", false, &r, "127.0.0.1");
  EXPECT_EQ(r->code, 4403);
  // Advancing by exactly kWrongPinLockout is enough to lift the lock.
  clock_->advance(kWrongPinLockout);
  viewer(kRoom, "4321", true, &r, guesser);
  EXPECT_EQ(refusal_text(r), "admitted");

  // Empty PINs (a page asking whether one is needed) never count, and wrong
  // ones spread beyond the window do not add up.
  for (int i = 0; i < 30; ++i) viewer(kRoom, "", true, &r, guesser);
  // Each step is kWrongPinWindow/(kWrongPinLimit-1) plus one second. kWrongPinLimit guesses
  // therefore span the window plus kWrongPinLimit-1 seconds, always more than the window, so no
  // full set ever falls inside one window and every guess stays a plain 4403.
  for (uint32_t i = 0; i < 2 * kWrongPinLimit; ++i) {
    viewer(kRoom, "0000", true, &r, guesser);
    EXPECT_EQ(r->code, 4403);
    clock_->advance(kWrongPinWindow / (kWrongPinLimit - 1) + std::chrono::seconds(1));
  }
}

// A viewer whose socket stopped reading: its writer took the first text and
// that write never completes.
class StalledViewer final : public Sender {
 public:
  // The queue closes with kFellBehind when its cap is passed. Popping once here puts its writer in
  // the waiting state, so the first push reports wake.
  explicit StalledViewer(std::size_t cap)
      : queue_(cap, Overflow::close_with(relay_close::kFellBehind,
                                         std::string(relay_close::kFellBehindReason))) {
    bool finished = false;
    queue_.pop(finished);  // the writer is idle until the first push
  }
  // Pops only when a push reports wake. The text taken then stays in writing_, standing for a
  // write that never completes, so later pushes pile up in the queue.
  void send(OutgoingMessage message) override {
    if (!queue_.push(std::move(message)).wake) return;
    bool finished = false;
    if (auto item = queue_.pop(finished)) writing_ = item->text;
  }
  // Shared pointer to the text being written, kept so the test can compare text identity across
  // viewers by address.
  std::shared_ptr<const std::string> writing_;
  OutgoingQueue queue_;
};

TEST_F(RelayTest, ViewersThatNeverReadShareOneSnapshotOutsideTheirCap) {
  Peer p = presenter();
  // 500 bubbles of about 1000 bytes fill the default history of 500, so the snapshot runs past
  // 500,000 bytes.
  for (int i = 0; i < 500; ++i) {
    publish(p, {{"t", "bubble"}, {"id", std::to_string(i)}, {"text", std::string(1000, 'x')}});
  }
  // 1 << 20 is 1,048,576 bytes.
  const std::size_t cap = 1 << 20;
  std::vector<std::shared_ptr<StalledViewer>> viewers;
  for (int i = 0; i < 200; ++i) {
    viewers.push_back(std::make_shared<StalledViewer>(cap));
    // admit_viewer returns an empty optional when it admits, hence ASSERT_FALSE.
    ASSERT_FALSE(relay_->admit_viewer(kRoom, "", relay_->next_connection_id(), viewers.back(), true,
                                      "192.168.1.50"));
  }
  // The memory the queues hold: each distinct text once, however many queues
  // hold it.
  std::set<const std::string*> texts;
  std::size_t held = 0;
  for (const auto& v : viewers) {
    ASSERT_TRUE(v->writing_);
    // A text's size is added only the first time its address is seen, so held sums distinct
    // strings. held equalling one snapshot's size shows all 200 viewers were handed the same
    // string.
    if (texts.insert(v->writing_.get()).second) held += v->writing_->size();
    // The room's limits bound the snapshot; the queue's cap is left whole
    // to what follows it.
    EXPECT_EQ(v->queue_.queued_bytes(), 0u);
  }
  EXPECT_GT(viewers[0]->writing_->size(), 500'000u);
  EXPECT_EQ(held, viewers[0]->writing_->size());

  // Live messages up to the cap wait beside it; those past it close the
  // viewer.
  for (int i = 0; i < 900; ++i) {
    publish(p, {{"t", "live"}, {"speaker", "1"}, {"text", std::string(1000, 'y')}});
  }
  for (const auto& v : viewers) EXPECT_GT(v->queue_.queued_bytes(), 900'000u);
  for (int i = 0; i < 300; ++i) {
    publish(p, {{"t", "live"}, {"speaker", "1"}, {"text", std::string(1000, 'y')}});
  }
  for (const auto& v : viewers) EXPECT_LE(v->queue_.queued_bytes(), cap);
  bool finished = false;
  // After overflow the queue's next item is the close carrying kFellBehind; only the first
  // viewer's queue is checked for it.
  auto close = viewers[0]->queue_.pop(finished);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, relay_close::kFellBehind);

  // A new state gets a new snapshot.
  publish(p, {{"t", "clear"}});
  auto late = std::make_shared<StalledViewer>(cap);
  ASSERT_FALSE(relay_->admit_viewer(kRoom, "", relay_->next_connection_id(), late, true, "x"));
  EXPECT_EQ(json::parse(*late->writing_)["bubbles"].size(), 0u);
}

TEST_F(RelayTest, ViewerPinIsComparedByBytes) {
  presenter(kRoom, kKey, "ünïcode");
  std::optional<Refusal> r;
  // Only the exact bytes stored as the PIN pass; the unaccented spelling is refused like any wrong
  // PIN.
  viewer(kRoom, "unicode", false, &r);
  EXPECT_EQ(r->code, 4403);
  viewer(kRoom, "ünïcode", false, &r);
  EXPECT_EQ(refusal_text(r), "admitted");
}

// Fractions truncate toward zero, numbers out of the int64 range, including the unsigned 64-bit
// maximum and large doubles, saturate at INT64_MAX or INT64_MIN, and non-numbers give 0.
TEST(NumberOrZeroTest, SaturatesAndCutsTowardZero) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {"7", 7},
      {"-7", -7},
      {"7.9", 7},
      {"-7.9", -7},
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
      {"18446744073709551615", INT64_MAX},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808.0", INT64_MAX},
      {"\"5\"", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(number_or_zero(json::parse(c.json)), c.want) << c.json;
}

TEST(NormaliseTest, BuildsEachTypeWithItsKeysAndCuts) {
  std::string long_e;
  // 50 two-byte characters make 100 bytes. Cutting at 80 bytes keeps 40 whole characters.
  for (int i = 0; i < 50; ++i) long_e += "é";  // 2 bytes each
  std::string long_emoji;
  // 130 four-byte emoji make 520 bytes. The 480- and 256-byte cuts are multiples of 4, so they end
  // on whole emoji.
  for (int i = 0; i < 130; ++i) long_emoji += "😀";  // 4 bytes each
  // A plain byte cut is a valid expectation only because each cut length above lands on a
  // character boundary.
  auto cut = [](const std::string& s, std::size_t bytes) { return s.substr(0, bytes); };
  struct Case {
    json in;
    std::optional<json> want;
  } cases[] = {
      {{{"t", "live"}},
       json{{"t", "live"}, {"speaker", ""}, {"name", ""}, {"color", 0}, {"text", ""}}},
      {{{"t", "live"}, {"speaker", long_e}, {"name", 5}, {"color", 3.7}, {"text", "hi"}, {"x", 1}},
       json{{"t", "live"},
            {"speaker", cut(long_e, 80)},
            {"name", ""},
            {"color", 3},
            {"text", "hi"}}},
      {{{"t", "meta"}, {"title", long_emoji}, {"state", "recording"}, {"service", "svc"}},
       json{{"t", "meta"},
            {"title", cut(long_emoji, 480)},
            {"state", "stopped"},
            {"service", "svc"}}},
      {{{"t", "meta"}, {"state", "paused"}},
       json{{"t", "meta"}, {"title", ""}, {"state", "paused"}, {"service", ""}}},
      {{{"t", "meta"}, {"state", "Live"}},
       json{{"t", "meta"}, {"title", ""}, {"state", "stopped"}, {"service", ""}}},
      {{{"t", "clear"}, {"anything", 1}}, json{{"t", "clear"}}},
      {{{"t", "bubble"}, {"id", long_emoji}, {"text", "x"}, {"time", "12:00:00 and more"}},
       json{{"t", "bubble"},
            {"id", cut(long_emoji, 256)},
            {"speaker", ""},
            {"name", ""},
            {"color", 0},
            {"text", "x"},
            {"time", "12:00:00 and mor"}}},
      {{{"t", "bubble"}, {"id", ""}, {"text", "x"}}, std::nullopt},
      {{{"t", "bubble"}, {"id", "a"}}, std::nullopt},
      {{{"t", "bubble"}, {"id", 1}, {"text", "x"}}, std::nullopt},
      {{{"t", "delete"}, {"id", ""}}, json{{"t", "delete"}, {"id", ""}}},
      {{{"t", "delete"}}, std::nullopt},
      {{{"t", "unknown"}}, std::nullopt},
      {{{"t", 1}}, std::nullopt},
      {{{"type", "live"}}, std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    // 32768 is the byte limit on the incoming text.
    auto got = normalise_publisher_message(c.in.dump(), 32768);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in.dump();
    if (got) {
      EXPECT_EQ(got->value, *c.want) << c.in.dump();
      // Checking the text as well as the value pins the output's serialization: want->dump() from
      // nlohmann::json orders object keys by name.
      EXPECT_EQ(*got->text, c.want->dump()) << c.in.dump();
    }
  }
  // Malformed JSON and a top-level string both yield nothing.
  EXPECT_FALSE(normalise_publisher_message("{not json", 32768));
  EXPECT_FALSE(normalise_publisher_message("\"live\"", 32768));
}

TEST(NormaliseTest, SizeLimitIsInclusive) {
  auto sized = [](std::size_t total) {
    std::string head = R"({"t":"live","text":")";
    std::string tail = "\"}";
    // The head is 20 bytes and the tail 2, so sized(32768) pads the text with 32746 'a's, making
    // the raw message exactly 32768 bytes.
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  // A message exactly at the limit is accepted; one byte more is refused.
  EXPECT_TRUE(normalise_publisher_message(sized(32768), 32768));
  EXPECT_FALSE(normalise_publisher_message(sized(32769), 32768));
}

TEST_F(RelayTest, RoomStateFollowsPresenterMessages) {
  RelayLimits limits;
  // History of 3 makes trimming visible after only a few bubbles.
  limits.history = 3;
  reset(limits);
  Peer p = presenter();
  auto bubble = [](std::string id, std::string speaker, std::string text) {
    return json{{"t", "bubble"}, {"id", id}, {"speaker", speaker}, {"text", text}};
  };
  // Joins a throwaway viewer, reads its snapshot's bubbles as id=text, then leaves so it does not
  // linger in the room.
  auto ids = [&] {
    Peer v = viewer();
    std::vector<std::string> out;
    json snap = v.sender->texts().at(0);
    for (const auto& b : snap["bubbles"])
      out.push_back(b["id"].get<std::string>() + "=" + b["text"].get<std::string>());
    relay_->viewer_left(kRoom, v.id);
    return out;
  };
  auto live = [&] {
    Peer v = viewer();
    json snap = v.sender->texts().at(0);
    relay_->viewer_left(kRoom, v.id);
    return snap["live"];
  };

  publish(p, bubble("a", "1", "one"));
  publish(p, bubble("b", "1", "two"));
  // Reusing id "a" replaces its text in place, keeping it ahead of "b".
  publish(p, bubble("a", "1", "ONE"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a=ONE", "b=two"}));
  publish(p, bubble("c", "1", "three"));
  // A fourth distinct id pushes out the oldest, "a", so three remain.
  publish(p, bubble("d", "1", "four"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"b=two", "c=three", "d=four"}));
  publish(p, {{"t", "delete"}, {"id", "c"}});
  // Deleting an id that is not stored changes nothing.
  publish(p, {{"t", "delete"}, {"id", "zzz"}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"b=two", "d=four"}));

  publish(p, {{"t", "live"}, {"speaker", "2"}, {"text", "talking"}});
  EXPECT_EQ(live()["text"], "talking");
  // The live line survives a bubble from another speaker, but a bubble from its own speaker, "2",
  // clears it.
  publish(p, bubble("e", "1", "other speaker"));
  EXPECT_EQ(live()["text"], "talking");
  publish(p, bubble("f", "2", "same speaker"));
  EXPECT_TRUE(live().is_null());
  publish(p, {{"t", "live"}, {"speaker", "2"}, {"text", "again"}});
  Peer watcher = viewer();
  // Empty live text clears the stored live line, yet the message is still forwarded to viewers
  // already in.
  publish(p, {{"t", "live"}, {"speaker", "2"}, {"text", ""}});
  EXPECT_TRUE(live().is_null());
  EXPECT_EQ(watcher.sender->last_text()["t"], "live");  // still forwarded

  publish(p, {{"t", "meta"}, {"title", "Talk"}, {"state", "live"}, {"service", "svc"}});
  // clear empties both bubbles and the live line. The meta published just before survives, as the
  // next check shows.
  publish(p, {{"t", "clear"}});
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(live().is_null());

  watcher.sender->clear();
  // The departing presenter makes the relay send viewers one meta text whose state is stopped,
  // while the title and service are kept.
  relay_->presenter_left(kRoom, p.id);
  EXPECT_EQ(watcher.sender->raw_texts(),
            (std::vector<std::string>{
                R"({"service":"svc","state":"stopped","t":"meta","title":"Talk"})"}));
  // A departed presenter's messages no longer apply.
  publish(p, bubble("late", "1", "late"));
  EXPECT_TRUE(ids().empty());
}

// A viewer already there built the room's snapshot while it was live; one who
// comes after the presenter left must not be handed that copy.
TEST_F(RelayTest, AViewerWhoJoinsAfterThePresenterLeftSeesTheRoomStopped) {
  Peer p = presenter();
  publish(p, {{"t", "meta"}, {"title", "Talk"}, {"state", "live"}, {"service", "svc"}});
  publish(p, {{"t", "bubble"}, {"id", "a"}, {"speaker", "1"}, {"text", "one"}});
  Peer early = viewer();
  // early's snapshot was built while the state was live.
  ASSERT_EQ(early.sender->texts().at(0)["meta"]["state"], "live");

  relay_->presenter_left(kRoom, p.id);
  // The snapshot must show stopped meta while keeping the stored bubble.
  Peer late = viewer();
  json snap = late.sender->texts().at(0);
  EXPECT_EQ(snap["t"], "snapshot");
  EXPECT_EQ(snap["meta"],
            json({{"t", "meta"}, {"title", "Talk"}, {"state", "stopped"}, {"service", "svc"}}));
  ASSERT_EQ(snap["bubbles"].size(), 1u);
  EXPECT_EQ(snap["bubbles"][0]["text"], "one");
}

TEST_F(RelayTest, TokenBucketAllowsBurstsThenTheRate) {
  // With the default rate of 60 per second, a new bucket allows a burst of 60.
  TokenBucket bucket = relay_->new_token_bucket();
  int allowed = 0;
  for (int i = 0; i < 200; ++i) allowed += relay_->take_token(bucket);
  EXPECT_EQ(allowed, 60);
  // Half a second refills 30 tokens.
  clock_->advance(std::chrono::milliseconds(500));
  allowed = 0;
  for (int i = 0; i < 200; ++i) allowed += relay_->take_token(bucket);
  EXPECT_EQ(allowed, 30);
  // After an hour, 120 are available, so the refill ceiling is twice the starting burst.
  clock_->advance(std::chrono::hours(1));
  allowed = 0;
  for (int i = 0; i < 200; ++i) allowed += relay_->take_token(bucket);
  EXPECT_EQ(allowed, 120);
  // One token takes 1/60 s, about 16,666.7 µs, so 16,667 µs yields exactly one.
  clock_->advance(std::chrono::microseconds(16'667));  // just over one token
  EXPECT_TRUE(relay_->take_token(bucket));
  EXPECT_FALSE(relay_->take_token(bucket));
}

TEST_F(RelayTest, SweepClosesIdleAndOldRoomsStrictlyAfterTheirLimits) {
  using std::chrono::hours;
  using std::chrono::nanoseconds;
  Peer left = presenter("room-left");
  Peer stays = presenter("room-stays");
  Peer left_viewer = viewer("room-left");
  Peer stays_viewer = viewer("room-stays");
  // room-left now has a viewer but no presenter, so it only waits for the idle limit, while
  // room-stays keeps its presenter.
  relay_->presenter_left("room-left", left.id);

  // At exactly the default idle limit of 2 hours, nothing closes; one nanosecond later the idle
  // room does.
  clock_->advance(hours(2));
  relay_->sweep_rooms();
  EXPECT_EQ(relay_->room_count(), 2u);
  clock_->advance(nanoseconds(1));
  ::testing::internal::CaptureStderr();
  relay_->sweep_rooms();
  // The log shows only the first six characters of the room id.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "room room-l... closed\n");
  EXPECT_EQ(relay_->room_count(), 1u);
  EXPECT_EQ(left_viewer.sender->close(), "4410 the session has ended");
  // The presenter that already left is not closed again.
  EXPECT_EQ(left.sender->close(), "");

  // room-stays has now existed 24 hours less a nanosecond, the default max_hours, and closes one
  // nanosecond later.
  clock_->advance(hours(22) - nanoseconds(1));
  relay_->sweep_rooms();
  EXPECT_EQ(relay_->room_count(), 1u);
  clock_->advance(nanoseconds(1));
  relay_->sweep_rooms();
  EXPECT_EQ(relay_->room_count(), 0u);
  EXPECT_EQ(stays_viewer.sender->close(), "4410 the session has ended");
  // The presenter is told too, and cannot write into a new room of that id.
  EXPECT_EQ(stays.sender->close(), "4410 the session has ended");
  // A new key opens a fresh room under the same id. The old presenter's connection id no longer
  // applies, so its clear is dropped and only newer's clear reaches the follower.
  Peer newer = presenter("room-stays", "another-key-0000");
  Peer follower = viewer("room-stays");
  publish(stays, {{"t", "clear"}}, "room-stays");
  EXPECT_EQ(follower.sender->texts().size(), 1u);
  publish(newer, {{"t", "clear"}}, "room-stays");
  EXPECT_EQ(follower.sender->texts().size(), 2u);
}

TEST_F(RelayTest, RoomsLogOpeningOnceWithTheirIdPrefix) {
  ::testing::internal::CaptureStderr();
  // The second presenter joins the existing room silently, so only one opening line appears.
  presenter("abcdefghij");
  presenter("abcdefghij");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "room abcdef... opened\n");
}

TEST_F(RelayTest, RoomSummaryReadsMeta) {
  Peer p = presenter(kRoom, kKey, "77");
  publish(p, {{"t", "meta"}, {"title", "Weekly"}, {"state", "paused"}});
  std::vector<RoomListing> rooms;
  relay_->next_room_summary([&](const RoomListing& l) { rooms.push_back(l); });
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0].room, kRoom);
  EXPECT_EQ(rooms[0].pin, "77");
  EXPECT_EQ(rooms[0].title, "Weekly");
  EXPECT_EQ(rooms[0].state, "paused");
  EXPECT_TRUE(rooms[0].presenter);
  // The clock was never advanced, so the opening time equals now.
  EXPECT_EQ(rooms[0].opened_at, clock_->now());
}

TEST_F(RelayTest, RoomSummarySaysWhetherTheCurrentPresenterIsOnThisComputer) {
  auto local_flag = [&] {
    std::vector<RoomListing> rooms;
    relay_->next_room_summary([&](const RoomListing& l) { rooms.push_back(l); });
    EXPECT_EQ(rooms.size(), 1u);
    return !rooms.empty() && rooms[0].local;
  };
  Peer here = presenter();
  EXPECT_TRUE(local_flag());
  // A takeover from the network changes the flag, and back again.
  Peer there = presenter(kRoom, kKey, "", nullptr, false);
  EXPECT_FALSE(local_flag());
  Peer again = presenter(kRoom, kKey, "", nullptr, true);
  EXPECT_TRUE(local_flag());
  // The replaced presenters leaving changes nothing; the current one does.
  relay_->presenter_left(kRoom, there.id);
  EXPECT_TRUE(local_flag());
  // When the current presenter leaves, the room stays but the flag turns false.
  relay_->presenter_left(kRoom, again.id);
  EXPECT_FALSE(local_flag());
  // The test room has no presenter at all.
  reset(RelayLimits{});
  // open_test_room reports success through ok() and opens a room with no presenter.
  ASSERT_TRUE(relay_->open_test_room().ok());
  EXPECT_FALSE(local_flag());
}

TEST_F(RelayTest, TestRoomKeepsOneBubbleAndCountsRemoteViewers) {
  ::testing::internal::CaptureStderr();
  // Opening the test room writes no log line. Opening it again succeeds and still leaves only one
  // room.
  EXPECT_TRUE(relay_->open_test_room().ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(relay_->open_test_room().ok());
  EXPECT_EQ(relay_->room_count(), 1u);
  const std::string id(kTestRoomId);
  viewer(id, "", false);
  viewer(id, "", true);
  viewer(id, "", true);
  // Only the two viewers admitted with remote set to true are counted.
  EXPECT_EQ(relay_->test_room_remote_viewers(), 2u);

  // Publishing the same meta and bubble twice leaves one bubble, because id "t1" replaces itself.
  for (int run = 0; run < 2; ++run) {
    relay_->publish_to_test_room({{"t", "meta"}, {"title", "Harlowmere test"}, {"state", "live"}});
    relay_->publish_to_test_room(
        {{"t", "bubble"},
         {"id", "t1"},
         {"speaker", "1"},
         {"name", "Harlowmere"},
         {"color", 1},
         {"text", "If you can read this on your phone, following along works."},
         {"time", "now"}});
  }
  json snap = viewer(id).sender->texts().at(0);
  EXPECT_EQ(snap["bubbles"].size(), 1u);
  EXPECT_EQ(snap["meta"]["state"], "live");

  // The presenter key is the fixed one unless set otherwise.
  std::optional<Refusal> r;
  presenter(id, std::string(kDefaultTestRoomKey), "", &r);
  EXPECT_EQ(refusal_text(r), "admitted");
  // The key passed to reset becomes the test room's presenter key, and the default key is then
  // refused.
  reset(RelayLimits{}, "a-key-from-the-setting");
  ASSERT_TRUE(relay_->open_test_room().ok());
  presenter(id, std::string(kDefaultTestRoomKey), "", &r);
  EXPECT_EQ(refusal_text(r), "4401 wrong key");
  presenter(id, "a-key-from-the-setting", "", &r);
  EXPECT_EQ(refusal_text(r), "admitted");
}

TEST_F(RelayTest, TestRoomNeedsAFreeRoom) {
  RelayLimits limits;
  limits.max_rooms = 1;
  reset(limits);
  EXPECT_EQ(relay_->test_room_remote_viewers(), 0u);
  presenter();
  // With max_rooms at 1 already used, open_test_room fails with this error text. Before that, the
  // remote count is 0 with no test room open.
  EXPECT_EQ(relay_->open_test_room().error(), "The relay has no room for a test.");
}

TEST(FollowUrlsTest, LocalOnlyGivesTheLoopbackAddress) {
  struct Case {
    bool local_only;
    std::string lan;  // what the address lookup answers
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {true, "192.168.1.20", {"http://127.0.0.1:8780/follow/room-0001"}},
      {false, "192.168.1.20", {"http://192.168.1.20:8780/follow/room-0001"}},
      {false, "", {}},
      {false, "127.0.1.1", {}},
      {false, "0.0.0.0", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(follow_urls(8780, "room-0001", c.local_only, [&c] { return c.lan; }), c.expected)
        << c.local_only << " " << c.lan;
  }
  ServicesAccess config;
  config.host = "localhost";
  config.port = 8790;
  // The host "localhost" leads to a loopback URL on the configured port for the fixed test room
  // id.
  EXPECT_EQ(test_room_follow_urls(config),
            (std::vector<std::string>{"http://127.0.0.1:8790/follow/setup-test-room-0001"}));
}

// Without a route out, the address of a link the computer is on still lets
// a phone on that link follow; it is told apart as such.
TEST(FollowUrls, ChoosesTheRoutedAddressElseOneOnADirectLink) {
  struct Case {
    const char* name;
    std::string routed;
    std::vector<InterfaceAddress> interfaces;
    LanAddress expected;
  };
  const InterfaceAddress lo{"127.0.0.1", true, true};
  // A routed address wins and is not direct, unless it is loopback. Without a route, the first
  // listed interface address that is not loopback and whose first flag is set is chosen and marked
  // direct, with a 169.254 address taken only when nothing else qualifies.
  const std::vector<Case> cases = {
      {"routed", "192.168.1.20", {lo, {"10.214.7.1", true, false}}, {"192.168.1.20", false}},
      {"no route, a cable", "", {lo, {"10.214.7.1", true, false}}, {"10.214.7.1", true}},
      {"no route, link-local after another",
       "",
       {lo, {"169.254.3.7", true, false}, {"10.1.1.5", true, false}},
       {"10.1.1.5", true}},
      {"no route, link-local alone", "", {lo, {"169.254.3.7", true, false}}, {"169.254.3.7", true}},
      {"no route, interface down", "", {lo, {"10.214.7.1", false, false}}, {"", false}},
      {"loopback only", "", {lo, {"127.0.1.1", true, false}}, {"", false}},
      {"routed loopback counts as none", "127.0.1.1", {lo}, {"", false}},
  };
  for (const auto& c : cases) {
    const LanAddress got = choose_lan_address(c.routed, c.interfaces);
    EXPECT_EQ(got.ip, c.expected.ip) << c.name;
    EXPECT_EQ(got.direct, c.expected.direct) << c.name;
  }
}

// Many publishing threads and viewers joining and leaving: every viewer must
// see one contiguous stretch of the room's single order, right after its
// snapshot, and each publisher's own messages in the order it sent them.
TEST_F(RelayTest, AllViewersSeeOneOrderUnderConcurrentPublishing) {
  constexpr int kPublishers = 6;
  constexpr int kPerPublisher = 400;
  constexpr int kChurners = 4;
  // Checking a viewer parses its snapshot: with churn left unbounded, the
  // sanitizer build made a thousand viewers and checking them outlasted the
  // test's time limit on a busy machine.
  constexpr int kJoinsPerChurner = 100;
  Peer p = presenter();
  Peer observer = viewer();
  // Lets churners stop early once every publisher has finished.
  std::atomic<bool> done{false};
  std::mutex seen_mutex;
  std::vector<Peer> seen;

  std::vector<std::thread> threads;
  for (int t = 0; t < kPublishers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerPublisher; ++i) {
        json bubble = {{"t", "bubble"},
                       {"id", std::to_string(t) + ":" + std::to_string(i)},
                       {"text", "x"},
                       {"speaker", std::to_string(t)}};
        relay_->apply_publisher_message(kRoom, p.id, bubble.dump());
      }
    });
  }
  for (int c = 0; c < kChurners; ++c) {
    threads.emplace_back([&, c] {
      // Seeded per churner so each thread's choices repeat across runs, though thread timing still
      // varies.
      std::mt19937 rng(c);
      for (int joined = 0; joined < kJoinsPerChurner && !done; ++joined) {
        Peer v = viewer(kRoom, "", rng() % 2 == 0);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
        relay_->viewer_left(kRoom, v.id);
        // seen is shared by all churners and needs the lock; each Peer is kept so its sender can
        // be checked after the threads join.
        std::lock_guard lock(seen_mutex);
        seen.push_back(v);
      }
    });
  }
  // Publishers are joined before done is set, so churn overlaps all of the publishing.
  for (int t = 0; t < kPublishers; ++t) threads[t].join();
  done = true;
  for (int c = 0; c < kChurners; ++c) threads[kPublishers + c].join();

  auto order = observer.sender->texts();
  // observer joined before any publishing, so it holds its snapshot plus every one of the 2400
  // messages, and its order serves as the room's single order.
  ASSERT_EQ(order.size(), 1u + kPublishers * kPerPublisher);
  std::map<std::string, std::size_t> position;
  // The highest index seen per publisher, starting at -1; each publisher's indices must rise along
  // the observer's order.
  std::vector<int> last(kPublishers, -1);
  for (std::size_t i = 1; i < order.size(); ++i) {
    std::string id = order[i]["id"];
    position[id] = i;
    int t = std::stoi(id.substr(0, id.find(':')));
    int n = std::stoi(id.substr(id.find(':') + 1));
    EXPECT_GT(n, last[t]);
    last[t] = n;
  }
  ASSERT_FALSE(seen.empty());
  for (const auto& v : seen) {
    auto got = v.sender->texts();
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got[0]["t"], "snapshot");
    std::size_t snapshot_size = got[0]["bubbles"].size();
    for (std::size_t i = 1; i < got.size(); ++i) {
      std::string id = got[i]["id"];
      // The message at offset i must sit exactly i-1 places after the viewer's first live message
      // in the observer's order, so any gap or reordering fails.
      ASSERT_EQ(position[id], position[got[1]["id"]] + i - 1) << "gap or reorder at " << id;
    }
    // The snapshot ends exactly where the live stretch begins.
    if (got.size() > 1 && snapshot_size > 0) {
      // The last stored bubble must sit directly before the first forwarded message, so nothing is
      // lost or repeated between the snapshot and the live stretch.
      std::string last_stored = got[0]["bubbles"].back()["id"];
      EXPECT_EQ(position[last_stored] + 1, position[got[1]["id"]]);
    }
  }
}

}  // namespace
}  // namespace harlowmere::core
