#include "net/outgoing_queue.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "audio/stream_queue.h"

namespace harlowmere::core {
namespace {

const Overflow kFellBehind = Overflow::close_with(1013, "fell behind");

std::string chunk_of(std::size_t bytes, char fill) { return std::string(bytes, fill); }

// The next data item's bytes, or "" when the writer finds none.
std::string pop_data(OutgoingQueue& queue) {
  bool finished = false;
  auto item = queue.pop(finished);
  return item && item->text ? *item->text : std::string();
}

TEST(OutgoingQueueTest, CapsBytesAndEndsWithOneClose) {
  OutgoingQueue queue(10, kFellBehind);
  bool finished = false;
  EXPECT_FALSE(queue.pop(finished));  // the writer now waits
  EXPECT_FALSE(finished);
  auto pushed = queue.push(OutgoingMessage::make_data("aaaa"));
  EXPECT_TRUE(pushed.wake);
  EXPECT_FALSE(queue.push(OutgoingMessage::make_data("bbbb")).wake);
  EXPECT_EQ(queue.queued_bytes(), 8u);
  pushed = queue.push(OutgoingMessage::make_data("ccc"));
  EXPECT_TRUE(pushed.closed);
  EXPECT_EQ(queue.queued_bytes(), 0u);
  auto item = queue.pop(finished);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, OutgoingMessage::Kind::close);
  EXPECT_EQ(item->code, 1013);
  EXPECT_EQ(item->reason, "fell behind");
  queue.push(OutgoingMessage::make_data("late"));
  queue.push(OutgoingMessage::make_close(4410, "x"));
  EXPECT_FALSE(queue.pop(finished));
  queue.finish();
  EXPECT_FALSE(queue.pop(finished));
  EXPECT_TRUE(finished);

  // A single text larger than the cap still goes out when nothing waits.
  OutgoingQueue small(10, kFellBehind);
  EXPECT_FALSE(small.push(OutgoingMessage::make_data(std::string(50, 'a'))).closed);
  EXPECT_TRUE(small.push(OutgoingMessage::make_data("b")).closed);

  // The text being written counts until the writer asks for the next item.
  OutgoingQueue writing(10, kFellBehind);
  writing.push(OutgoingMessage::make_data("aaaaaaaa"));
  ASSERT_TRUE(writing.pop(finished));
  EXPECT_EQ(writing.queued_bytes(), 8u);
  EXPECT_TRUE(writing.push(OutgoingMessage::make_data("bbb")).closed);
  EXPECT_EQ(writing.queued_bytes(), 8u);
  ASSERT_TRUE(writing.pop(finished));  // the close
  EXPECT_EQ(writing.queued_bytes(), 0u);
}

// A catch-up larger than the cap, waiting or being written, leaves the whole
// cap to what follows it; only those bytes ever close the queue.
TEST(OutgoingQueueTest, CatchUpLeavesTheCapToWhatFollows) {
  auto history = std::make_shared<const std::string>(50, 'h');
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "being written" : "waiting");
    OutgoingQueue queue(10, kFellBehind);
    bool finished = false;
    EXPECT_FALSE(queue.push(OutgoingMessage::make_catch_up(history)).closed);
    if (writing) {
      ASSERT_TRUE(queue.pop(finished));
    }
    EXPECT_EQ(queue.queued_bytes(), 0u);
    EXPECT_FALSE(queue.push(OutgoingMessage::make_data("aaaaaa")).closed);
    EXPECT_FALSE(queue.push(OutgoingMessage::make_data("bbbb")).closed);
    EXPECT_EQ(queue.queued_bytes(), 10u);
    if (!writing) {
      EXPECT_EQ(pop_data(queue), *history);
    }
    EXPECT_EQ(pop_data(queue), "aaaaaa");
    EXPECT_EQ(queue.queued_bytes(), 10u);  // "aaaaaa" still being written
    EXPECT_TRUE(queue.push(OutgoingMessage::make_data("c")).closed);
  }
}

TEST(OutgoingQueueTest, ShutdownCloseGoesFirstAndFinishDrains) {
  OutgoingQueue queue(1000);
  queue.push(OutgoingMessage::make_data("a"));
  queue.close_now(1001, "bye");
  bool finished = false;
  auto item = queue.pop(finished);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->code, 1001);

  OutgoingQueue draining(1000);
  draining.push(OutgoingMessage::make_data("a"));
  draining.finish();
  EXPECT_TRUE(draining.pop(finished));
  EXPECT_FALSE(draining.pop(finished));
  EXPECT_TRUE(finished);
}

TEST(OutgoingQueueTest, DropsTheOldestAtTheCapWhenToldTo) {
  auto counters = std::make_shared<OutgoingQueueCounters>();
  OutgoingQueue queue(1000, Overflow::drop_oldest(), counters);
  for (char c = 'a'; c <= 'e'; ++c) {
    EXPECT_FALSE(queue.push(OutgoingMessage::make_data(chunk_of(300, c))).closed);
  }
  // Three chunks fit; "a" and "b" went to make room.
  EXPECT_EQ(queue.queued_bytes(), 900u);
  EXPECT_EQ(counters->queued, 5u);
  EXPECT_EQ(counters->dropped, 2u);
  EXPECT_EQ(counters->peak_bytes, 900u);
  for (char c = 'c'; c <= 'e'; ++c) EXPECT_EQ(pop_data(queue), chunk_of(300, c));
  EXPECT_EQ(pop_data(queue), "");

  // An item larger than the cap still goes through, alone.
  queue.push(OutgoingMessage::make_data(chunk_of(100, 'x')));
  queue.push(OutgoingMessage::make_data(chunk_of(1500, 'y')));
  EXPECT_EQ(queue.queued_bytes(), 1500u);
  EXPECT_EQ(pop_data(queue), chunk_of(1500, 'y'));

  // The item being written is never dropped; the newest always stays.
  OutgoingQueue writing(1000, Overflow::drop_oldest());
  writing.push(OutgoingMessage::make_data(chunk_of(600, 'a')));
  EXPECT_EQ(pop_data(writing), chunk_of(600, 'a'));
  writing.push(OutgoingMessage::make_data(chunk_of(300, 'b')));
  writing.push(OutgoingMessage::make_data(chunk_of(300, 'c')));
  EXPECT_EQ(writing.queued_bytes(), 900u);
  EXPECT_EQ(pop_data(writing), chunk_of(300, 'c'));
}

// A stand-in for a stream socket: what the sink sent, and whether it was
// told that nothing follows.
class RecordingStream final : public Sender {
 public:
  void send(OutgoingMessage message) override {
    std::lock_guard lock(mutex_);
    if (!finished_ && message.text) sent_.push_back(*message.text);
  }
  void finish() override {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  bool finished_ = false;
};

TEST(AudioSinkTest, SendsEveryChunkAndFinishesWhenItsLastCopyGoes) {
  auto stream = std::make_shared<RecordingStream>();
  {
    AudioSink sink = push_audio_chunk(stream);
    AudioSink copy = sink;
    sink("a");
    sink = nullptr;
    copy("b");
    EXPECT_EQ(stream->sent(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(stream->finished());
  }
  EXPECT_TRUE(stream->finished());

  // Once the stream's socket is gone, chunks are dropped.
  std::weak_ptr<RecordingStream> gone;
  AudioSink orphan;
  {
    auto owned = std::make_shared<RecordingStream>();
    gone = owned;
    orphan = push_audio_chunk(owned);
  }
  orphan("lost");
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace harlowmere::core
