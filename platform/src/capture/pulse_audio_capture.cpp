#include "capture/pulse_audio_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace harlowmere::platform {

namespace {

constexpr uint32_t kRate = 16000;
// Fragments of 20 ms: PipeWire's default would be 2 s.
constexpr pa_usec_t kFragment = 20000;
// A stream that lags the others by more than this (in samples) no longer
// holds the mix back: its missing part counts as silence.
constexpr std::size_t kMaxLag = kRate / 5;

using Props = std::map<std::string, std::string>;

Props read_props(const pa_proplist* list) {
  Props out;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    if (const char* value = pa_proplist_gets(list, key)) out[key] = value;
  }
  return out;
}

std::string prop(const Props& props, const char* key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

std::string app_id(const Props& props) {
  for (const char* key :
       {PA_PROP_APPLICATION_ID, PA_PROP_APPLICATION_PROCESS_BINARY, PA_PROP_APPLICATION_NAME}) {
    std::string value = prop(props, key);
    if (!value.empty()) return value;
  }
  return {};
}

int32_t app_pid(const Props& props) {
  std::string text = prop(props, PA_PROP_APPLICATION_PROCESS_ID);
  int32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid < 0) return 0;
  return pid;
}

struct SinkInputRow {
  uint32_t index = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
  Props props;  // the client's merged under the stream's
};

struct SinkRow {
  uint32_t channels = 2;
  std::string monitor_source;
};

// What the server knows at one moment.
struct Snapshot {
  std::string default_sink;
  std::vector<SinkInputRow> inputs;  // in the server's order
  std::map<uint32_t, Props> clients;
  std::map<uint32_t, SinkRow> sinks;
  std::map<std::string, uint32_t> sink_by_name;
};

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace

class PulseCapture;

// The main loop, the context and the running captures. Streams keep it alive
// through a shared pointer. Members marked "loop lock" are touched only with
// the main loop's lock held (the loop thread holds it while calling back).
class PulseAudioCapture::Core {
 public:
  Core() = default;
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Starts the loop thread once; null when libpulse cannot make one.
  pa_threaded_mainloop* loop();

  // With the loop lock held: a ready context, or libpulse's error text.
  Result<pa_context*> connected();
  // With the loop lock held and a ready context: the server's state, or
  // libpulse's error text.
  Result<Snapshot> snapshot();
  // With the loop lock held: waits for `op` to finish; false when it failed.
  bool finish(pa_operation* op);
  std::string last_error();

  void add(PulseCapture* capture);     // loop lock
  void remove(PulseCapture* capture);  // loop lock
  // Asks the follower thread to look at the sink-inputs again. Any thread.
  void request_refresh();

 private:
  static void on_context_state(pa_context* context, void* self);
  static void on_event(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                       void* self);
  void follow();
  void refresh();

  std::mutex setup_mutex_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;     // loop lock
  std::set<PulseCapture*> captures_;  // loop lock
  std::string failure_;               // loop lock: why the last connect failed
  bool subscribed_ = false;           // loop lock: events of context_ arrive

  // The follower thread adds and drops monitor streams as sink-inputs come
  // and go; callbacks cannot wait for the server, so they only wake it.
  std::mutex follow_mutex_;
  std::condition_variable follow_wake_;
  bool refresh_ = false;
  bool quit_ = false;
  std::thread follower_;
};

// One running capture: a monitor record stream per followed sink-input (or
// one on the default sink's monitor) and the mix of their sound.
class PulseCapture : public AudioStream {
 public:
  PulseCapture(std::shared_ptr<PulseAudioCapture::Core> core, std::optional<std::string> bundle,
               BufferHandler handler)
      : core_(std::move(core)), bundle_(std::move(bundle)), handler_(std::move(handler)) {}
  ~PulseCapture() override {
    LoopLock lock(core_->loop());
    for (auto& [key, monitor] : monitors_) close(*monitor);
    monitors_.clear();
    core_->remove(this);
  }

  const std::optional<std::string>& bundle() const { return bundle_; }

  // Loop lock. Opens a record stream of `channels` on `source`, or on the
  // monitor of `sink_input` when it is not PA_INVALID_INDEX.
  Result<bool> open(pa_context* context, uint32_t sink_input, const char* source,
                    uint32_t channels) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, static_cast<uint8_t>(channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* stream = pa_stream_new(context, "Harlowmere capture", &spec, &map);
    if (stream == nullptr) {
      return Result<bool>::failure(pa_strerror(pa_context_errno(context)));
    }
    auto monitor = std::make_unique<Monitor>();
    monitor->owner = this;
    monitor->sink_input = sink_input;
    monitor->stream = stream;
    monitor->channels = channels;
    pa_stream_set_read_callback(stream, &PulseCapture::on_read, monitor.get());
    pa_stream_set_state_callback(stream, &PulseCapture::on_state, monitor.get());
    pa_stream_flags_t flags = PA_STREAM_ADJUST_LATENCY;
    if (sink_input != PA_INVALID_INDEX) {
      pa_stream_set_monitor_stream(stream, sink_input);
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    }
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragment, &spec));
    if (pa_stream_connect_record(stream, source, &attr, flags) < 0) {
      std::string cause = pa_strerror(pa_context_errno(context));
      close(*monitor);
      return Result<bool>::failure(cause);
    }
    monitors_.emplace(sink_input, std::move(monitor));
    return true;
  }

  // Loop lock. Follows the sink-inputs of the bundle in `now`: opens streams
  // for new ones, closes those that ended or whose sink-input is gone.
  void follow(pa_context* context, const Snapshot& now) {
    std::set<uint32_t> present;
    for (const SinkInputRow& input : now.inputs) present.insert(input.index);
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      Monitor& m = *it->second;
      bool vanished = m.sink_input != PA_INVALID_INDEX && !present.contains(m.sink_input);
      if (m.dead || vanished) {
        close(m);
        it = monitors_.erase(it);
        flush();
      } else {
        ++it;
      }
    }
    if (!bundle_) return;
    for (const SinkInputRow& input : now.inputs) {
      if (app_id(input.props) != *bundle_ || monitors_.contains(input.index)) continue;
      auto sink = now.sinks.find(input.sink);
      uint32_t channels = sink == now.sinks.end() ? 2 : sink->second.channels;
      // A failure here leaves that one stream out; the others go on.
      (void)open(context, input.index, nullptr, channels);
    }
  }

 private:
  struct Monitor {
    PulseCapture* owner = nullptr;
    uint32_t sink_input = PA_INVALID_INDEX;
    pa_stream* stream = nullptr;
    uint32_t channels = 2;
    bool dead = false;
    std::deque<float> pending;  // mono samples not yet mixed with the others
  };

  // Loop lock. The server refuses to end a stream that it is still
  // creating, and would then keep it for as long as the context lives: such
  // a stream is ended once its creation is answered, by end_when_created,
  // which holds the last reference until then.
  static void close(Monitor& monitor) {
    if (monitor.stream == nullptr) return;
    pa_stream* stream = monitor.stream;
    monitor.stream = nullptr;
    monitor.dead = true;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
      pa_stream_set_state_callback(stream, &PulseCapture::end_when_created, nullptr);
      return;
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }

  // Loop thread. A closed stream's creation was answered, or the context
  // ended it.
  static void end_when_created(pa_stream* stream, void*) {
    switch (pa_stream_get_state(stream)) {
      case PA_STREAM_READY:
        // Its end comes back as PA_STREAM_TERMINATED.
        pa_stream_disconnect(stream);
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        break;
      default:
        break;
    }
  }

  static void on_state(pa_stream* stream, void* data) {
    auto* monitor = static_cast<Monitor*>(data);
    switch (pa_stream_get_state(stream)) {
      case PA_STREAM_READY:
        // A monitor of a sink-input that vanished meanwhile stays silent for
        // ever on some servers: the follower checks it still exists.
        monitor->owner->core_->request_refresh();
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        monitor->dead = true;
        monitor->pending.clear();
        monitor->owner->flush();
        monitor->owner->core_->request_refresh();
        break;
      default:
        break;
    }
  }

  static void on_read(pa_stream* stream, std::size_t, void* data) {
    auto* monitor = static_cast<Monitor*>(data);
    while (pa_stream_readable_size(stream) > 0) {
      const void* bytes = nullptr;
      std::size_t size = 0;
      if (pa_stream_peek(stream, &bytes, &size) < 0 || size == 0) return;
      std::vector<char> zeros;
      if (bytes == nullptr) {  // a hole in the recording: silence
        zeros.assign(size, 0);
        bytes = zeros.data();
      }
      monitor->owner->deliver(*monitor, bytes, size);
      pa_stream_drop(stream);
    }
  }

  std::size_t live() const {
    return static_cast<std::size_t>(std::count_if(monitors_.begin(), monitors_.end(),
                                                  [](const auto& m) { return !m.second->dead; }));
  }

  // Loop thread. One stream alone passes its buffers on as they are; several
  // are mixed to mono each and summed in arrival order.
  void deliver(Monitor& monitor, const void* bytes, std::size_t size) {
    AudioBufferRef ref{monitor.channels, bytes, size};
    SampleBuffer buffer;
    buffer.list = AudioBufferList{1, std::span<const AudioBufferRef>(&ref, 1)};
    if (live() <= 1 && monitor.pending.empty()) {
      handler_(buffer);
      return;
    }
    auto mono = mix_to_mono(buffer);
    if (!mono) return;
    for (std::size_t i = 0; i < mono->size(); i += 4) {
      float sample;
      std::memcpy(&sample, mono->data() + i, 4);
      monitor.pending.push_back(sample);
    }
    flush();
  }

  // Loop thread. Hands on the part that every live stream has delivered.
  void flush() {
    std::size_t fewest = SIZE_MAX, most = 0;
    for (const auto& [key, m] : monitors_) {
      if (m->dead) continue;
      fewest = std::min(fewest, m->pending.size());
      most = std::max(most, m->pending.size());
    }
    if (fewest == SIZE_MAX) return;
    std::size_t count = std::max(fewest, most > kMaxLag ? most - kMaxLag : 0);
    if (count == 0) return;
    std::vector<float> sum(count, 0.0f);
    for (const auto& [key, m] : monitors_) {
      if (m->dead) continue;
      std::size_t take = std::min(count, m->pending.size());
      for (std::size_t i = 0; i < take; ++i) sum[i] += m->pending[i];
      m->pending.erase(m->pending.begin(), m->pending.begin() + static_cast<long>(take));
    }
    for (float& s : sum) s = std::clamp(s, -1.0f, 1.0f);
    AudioBufferRef ref{1, sum.data(), sum.size() * 4};
    SampleBuffer buffer;
    buffer.list = AudioBufferList{1, std::span<const AudioBufferRef>(&ref, 1)};
    handler_(buffer);
  }

  std::shared_ptr<PulseAudioCapture::Core> core_;
  std::optional<std::string> bundle_;
  BufferHandler handler_;
  // Keyed by sink-input; PA_INVALID_INDEX for the default sink's monitor.
  std::map<uint32_t, std::unique_ptr<Monitor>> monitors_;  // loop lock
};

PulseAudioCapture::Core::~Core() {
  if (follower_.joinable()) {
    {
      std::lock_guard lock(follow_mutex_);
      quit_ = true;
    }
    follow_wake_.notify_all();
    follower_.join();
  }
  if (loop_ == nullptr) return;
  {
    LoopLock lock(loop_);
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

pa_threaded_mainloop* PulseAudioCapture::Core::loop() {
  std::lock_guard lock(setup_mutex_);
  if (loop_ == nullptr) {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (loop == nullptr) return nullptr;
    if (pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_free(loop);
      return nullptr;
    }
    loop_ = loop;
    follower_ = std::thread([this] { follow(); });
  }
  return loop_;
}

void PulseAudioCapture::Core::on_context_state(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<Core*>(self)->loop_, 0);
}

void PulseAudioCapture::Core::on_event(pa_context*, pa_subscription_event_type_t type, uint32_t,
                                       void* self) {
  auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
    static_cast<Core*>(self)->request_refresh();
  }
}

std::string PulseAudioCapture::Core::last_error() {
  return context_ == nullptr ? failure_ : pa_strerror(pa_context_errno(context_));
}

Result<pa_context*> PulseAudioCapture::Core::connected() {
  using R = Result<pa_context*>;
  if (context_ != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
    // The server went away: start over with a new context.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  if (context_ == nullptr) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Harlowmere");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "harlowmere.capture");
    context_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Harlowmere", props);
    pa_proplist_free(props);
    if (context_ == nullptr) return R::failure("libpulse could not create a context");
    subscribed_ = false;
    pa_context_set_state_callback(context_, &Core::on_context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      failure_ = pa_strerror(pa_context_errno(context_));
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_unref(context_);
      context_ = nullptr;
      return R::failure(failure_);
    }
  }
  for (;;) {
    pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      failure_ = pa_strerror(pa_context_errno(context_));
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_unref(context_);
      context_ = nullptr;
      return R::failure(failure_);
    }
    pa_threaded_mainloop_wait(loop_);
  }
  if (!subscribed_) {
    // Sink-inputs that come and go are followed by the running captures.
    pa_context_set_subscribe_callback(context_, &Core::on_event, this);
    if (pa_operation* op =
            pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
      pa_operation_unref(op);
    }
    subscribed_ = true;
  }
  return context_;
}

bool PulseAudioCapture::Core::finish(pa_operation* op) {
  if (op == nullptr) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

Result<Snapshot> PulseAudioCapture::Core::snapshot() {
  using R = Result<Snapshot>;
  struct Call {
    Core* core;
    Snapshot* out;
    bool failed = false;
  };
  Snapshot snap;
  Call call{this, &snap};

  auto server = [](pa_context*, const pa_server_info* info, void* data) {
    auto* c = static_cast<Call*>(data);
    if (info != nullptr && info->default_sink_name != nullptr) {
      c->out->default_sink = info->default_sink_name;
    }
    pa_threaded_mainloop_signal(c->core->loop_, 0);
  };
  if (!finish(pa_context_get_server_info(context_, server, &call))) {
    return R::failure(last_error());
  }

  auto clients = [](pa_context*, const pa_client_info* info, int eol, void* data) {
    auto* c = static_cast<Call*>(data);
    if (eol != 0) {
      if (eol < 0) c->failed = true;
      pa_threaded_mainloop_signal(c->core->loop_, 0);
      return;
    }
    c->out->clients[info->index] = read_props(info->proplist);
  };
  if (!finish(pa_context_get_client_info_list(context_, clients, &call)) || call.failed) {
    return R::failure(last_error());
  }

  auto sinks = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* c = static_cast<Call*>(data);
    if (eol != 0) {
      if (eol < 0) c->failed = true;
      pa_threaded_mainloop_signal(c->core->loop_, 0);
      return;
    }
    SinkRow row;
    row.channels = info->sample_spec.channels;
    if (info->monitor_source_name != nullptr) row.monitor_source = info->monitor_source_name;
    c->out->sinks[info->index] = row;
    if (info->name != nullptr) c->out->sink_by_name[info->name] = info->index;
  };
  if (!finish(pa_context_get_sink_info_list(context_, sinks, &call)) || call.failed) {
    return R::failure(last_error());
  }

  auto inputs = [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
    auto* c = static_cast<Call*>(data);
    if (eol != 0) {
      if (eol < 0) c->failed = true;
      pa_threaded_mainloop_signal(c->core->loop_, 0);
      return;
    }
    SinkInputRow row;
    row.index = info->index;
    row.sink = info->sink;
    // Native PipeWire clients keep the process id and binary on the client
    // only, so the client's properties fill what the stream does not say.
    auto client = c->out->clients.find(info->client);
    if (client != c->out->clients.end()) row.props = client->second;
    for (auto& [key, value] : read_props(info->proplist)) row.props[key] = value;
    c->out->inputs.push_back(std::move(row));
  };
  if (!finish(pa_context_get_sink_input_info_list(context_, inputs, &call)) || call.failed) {
    return R::failure(last_error());
  }
  return snap;
}

void PulseAudioCapture::Core::add(PulseCapture* capture) { captures_.insert(capture); }

void PulseAudioCapture::Core::remove(PulseCapture* capture) { captures_.erase(capture); }

void PulseAudioCapture::Core::request_refresh() {
  {
    std::lock_guard lock(follow_mutex_);
    refresh_ = true;
  }
  follow_wake_.notify_all();
}

void PulseAudioCapture::Core::follow() {
  for (;;) {
    {
      std::unique_lock lock(follow_mutex_);
      follow_wake_.wait(lock, [&] { return refresh_ || quit_; });
      if (quit_) return;
      refresh_ = false;
    }
    refresh();
  }
}

void PulseAudioCapture::Core::refresh() {
  LoopLock lock(loop_);
  if (captures_.empty()) return;
  auto context = connected();
  if (!context) return;
  auto now = snapshot();
  if (!now) return;
  for (PulseCapture* capture : captures_) capture->follow(context.value(), now.value());
}

PulseAudioCapture::PulseAudioCapture() : core_(std::make_shared<Core>()) {}

PulseAudioCapture::~PulseAudioCapture() = default;

Result<AudioContent> PulseAudioCapture::audio_content() {
  using R = Result<AudioContent>;
  pa_threaded_mainloop* loop = core_->loop();
  if (loop == nullptr) return R::failure("libpulse could not start its main loop");
  LoopLock lock(loop);
  auto context = core_->connected();
  if (!context) return R::failure(context.error());
  auto now = core_->snapshot();
  if (!now) return R::failure(now.error());
  AudioContent content;
  const Snapshot& snap = now.value();
  content.has_display = snap.sink_by_name.contains(snap.default_sink);
  for (const SinkInputRow& input : snap.inputs) {
    content.apps.push_back(
        {app_pid(input.props), prop(input.props, PA_PROP_APPLICATION_NAME), app_id(input.props)});
  }
  return content;
}

Result<std::unique_ptr<AudioStream>> PulseAudioCapture::start_audio(const AudioTarget& target,
                                                                    BufferHandler handler) {
  using R = Result<std::unique_ptr<AudioStream>>;
  pa_threaded_mainloop* loop = core_->loop();
  if (loop == nullptr) return R::failure("libpulse could not start its main loop");
  auto capture = std::make_unique<PulseCapture>(core_, target.bundle, std::move(handler));
  // The capture is destroyed, when it fails, after this lock is released:
  // its destructor takes the lock itself.
  {
    LoopLock lock(loop);
    auto context = core_->connected();
    if (!context) return R::failure(context.error());
    auto now = core_->snapshot();
    if (!now) return R::failure(now.error());
    const Snapshot& snap = now.value();
    if (!target.bundle) {
      auto name = snap.sink_by_name.find(snap.default_sink);
      if (name == snap.sink_by_name.end()) return R::failure("there is no default sink");
      const SinkRow& sink = snap.sinks.at(name->second);
      auto opened = capture->open(context.value(), PA_INVALID_INDEX, sink.monitor_source.c_str(),
                                  sink.channels);
      if (!opened) return R::failure(opened.error());
    } else {
      capture->follow(context.value(), snap);
    }
    core_->add(capture.get());
  }
  std::unique_ptr<AudioStream> stream = std::move(capture);
  return stream;
}

std::map<int32_t, std::string> PulseAudioCapture::app_ids_by_pid() {
  std::map<int32_t, std::string> out;
  pa_threaded_mainloop* loop = core_->loop();
  if (loop == nullptr) return out;
  LoopLock lock(loop);
  if (!core_->connected()) return out;
  auto now = core_->snapshot();
  if (!now) return out;
  for (const auto& [index, props] : now.value().clients) {
    int32_t pid = app_pid(props);
    std::string id = app_id(props);
    if (pid != 0 && !id.empty()) out[pid] = id;
  }
  // What a stream says of itself wins over its client.
  for (const SinkInputRow& input : now.value().inputs) {
    int32_t pid = app_pid(input.props);
    std::string id = app_id(input.props);
    if (pid != 0 && !id.empty()) out[pid] = id;
  }
  return out;
}

}  // namespace harlowmere::platform
