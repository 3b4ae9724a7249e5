#include "audio/audio_routes.h"

#include <gtest/gtest.h>

#include "audio/stream_queue.h"

namespace harlowmere::core {
namespace {

TEST(AppSelector, ReadsBundleIdsAndAllSounds) {
  struct Case {
    std::optional<std::string> value;
    bool ok;
    std::optional<std::string> bundle;
  };
  const Case cases[] = {
      {std::nullopt, true, std::nullopt},
      {"", true, std::nullopt},
      {"   ", true, std::nullopt},
      {"\u3000\t", true, std::nullopt},  // Unicode white space is trimmed too
      {"system", true, std::nullopt},
      {" system ", true, std::nullopt},
      {"System", true, "System"},
      {"com.example.App-1_2", true, "com.example.App-1_2"},
      {"  com.example.App  ", true, "com.example.App"},
      {std::string(200, 'a'), true, std::string(200, 'a')},
      {std::string(201, 'a'), false, std::nullopt},
      {"com.example App", false, std::nullopt},
      {"com.exämple", false, std::nullopt},
      {"com/example", false, std::nullopt},
      {"com.example%41", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got =
        read_app_selector(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    std::string label = c.value ? "'" + *c.value + "'" : "absent";
    ASSERT_EQ(got.has_value(), c.ok) << label;
    if (c.ok) {
      EXPECT_EQ(*got, c.bundle) << label;
    }
  }
}

TEST(PictureWidth, AcceptsSixteenToEightThousandOneHundredNinetyTwo) {
  struct Case {
    std::string text;
    std::optional<uint32_t> width;
  };
  const Case cases[] = {
      {"16", 16},
      {"8192", 8192},
      {"+640", 640},
      {"0640", 640},
      {"15", std::nullopt},
      {"8193", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-640", std::nullopt},
      {"1e3", std::nullopt},
      {" 640", std::nullopt},
      {"++640", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_picture_width(c.text), c.width) << "'" << c.text << "'";
}

TEST(WindowTitle, KeepsSafeCharactersAndEscapesEveryOtherByte) {
  EXPECT_EQ(encode_window_title(""), "");
  EXPECT_EQ(encode_window_title("Notes \u2014 Draft"), "Notes %E2%80%94 Draft");
  EXPECT_EQ(encode_window_title("a-b_c.d~e|f:g(h) 1"), "a-b_c.d~e|f:g(h) 1");
  EXPECT_EQ(encode_window_title("50% off/\"now\"\r\n"), "50%25 off%2F%22now%22%0D%0A");
  // 200 characters, not 200 bytes.
  std::string long_title;
  for (int i = 0; i < 250; ++i) long_title += "\u00e9";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "%C3%A9";
  EXPECT_EQ(encode_window_title(long_title), expected);
}

std::string chunk_of(std::size_t bytes, char fill) { return std::string(bytes, fill); }

TEST(StreamQueue, DropsTheOldestChunksAtTheCap) {
  auto counters = std::make_shared<StreamQueueCounters>();
  StreamQueue queue(1000, counters);
  for (char c = 'a'; c <= 'e'; ++c) queue.push(chunk_of(300, c));
  // Three chunks fit; "a" and "b" went to make room.
  EXPECT_EQ(queue.bytes(), 900u);
  EXPECT_EQ(counters->chunks_queued, 5u);
  EXPECT_EQ(counters->chunks_dropped, 2u);
  EXPECT_EQ(counters->peak_bytes, 900u);
  for (char c = 'c'; c <= 'e'; ++c) EXPECT_EQ(std::get<std::string>(queue.pop()), chunk_of(300, c));
  EXPECT_TRUE(std::holds_alternative<StreamQueue::Empty>(queue.pop()));

  // A chunk larger than the cap still goes through, alone.
  queue.push(chunk_of(100, 'x'));
  queue.push(chunk_of(1500, 'y'));
  EXPECT_EQ(queue.bytes(), 1500u);
  EXPECT_EQ(std::get<std::string>(queue.pop()), chunk_of(1500, 'y'));
}

TEST(StreamQueue, EndsAfterTheLastChunkAndWakesOnlyAWaitingReader) {
  StreamQueue queue(1000);
  int wakes = 0;
  queue.set_wake([&] { ++wakes; });
  queue.push("1");
  EXPECT_EQ(wakes, 0) << "nobody was waiting";
  EXPECT_EQ(std::get<std::string>(queue.pop()), "1");
  EXPECT_TRUE(std::holds_alternative<StreamQueue::Empty>(queue.pop()));
  queue.push("2");
  queue.push("3");
  EXPECT_EQ(wakes, 1);
  queue.end();
  queue.push("late");
  EXPECT_EQ(std::get<std::string>(queue.pop()), "2");
  EXPECT_EQ(std::get<std::string>(queue.pop()), "3");
  EXPECT_TRUE(std::holds_alternative<StreamQueue::Ended>(queue.pop()));
}

TEST(StreamQueue, SinkEndsTheQueueWhenItsLastCopyGoes) {
  auto queue = std::make_shared<StreamQueue>(1000);
  {
    AudioSink sink = push_audio_chunk(queue);
    AudioSink copy = sink;
    sink("a");
    sink = nullptr;
    copy("b");
    EXPECT_EQ(std::get<std::string>(queue->pop()), "a");
    EXPECT_EQ(std::get<std::string>(queue->pop()), "b");
    EXPECT_TRUE(std::holds_alternative<StreamQueue::Empty>(queue->pop()));
  }
  EXPECT_TRUE(std::holds_alternative<StreamQueue::Ended>(queue->pop()));

  // Once the socket's task has let go of its queue, chunks are dropped.
  std::weak_ptr<StreamQueue> gone;
  AudioSink orphan;
  {
    auto owned = std::make_shared<StreamQueue>(1000);
    gone = owned;
    orphan = push_audio_chunk(owned);
  }
  orphan("lost");
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace harlowmere::core
