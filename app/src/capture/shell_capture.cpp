#include "capture/shell_capture.h"

#include <unistd.h>

#include <future>
#include <thread>

#include "capture/app_list.h"
#include "capture/capture_texts.h"
#include "capture/png_encoder.h"
#include "capture/window_choice.h"

namespace harlowmere::app {

namespace {

// One picture's place among those under way, given back when it is dropped.
class PictureSlot {
 public:
  // A place, or none when `limit` pictures are under way.
  static std::optional<PictureSlot> take(std::shared_ptr<std::atomic<int>> count, int limit) {
    if (count->fetch_add(1) >= limit) {
      count->fetch_sub(1);
      return std::nullopt;
    }
    return PictureSlot(std::move(count));
  }
  PictureSlot(PictureSlot&& other) noexcept = default;
  PictureSlot& operator=(PictureSlot&&) = delete;
  ~PictureSlot() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  explicit PictureSlot(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  std::shared_ptr<std::atomic<int>> count_;
};

}  // namespace

ShellCapture::ShellCapture(std::shared_ptr<platform::CaptureBackend> backend)
    : ShellCapture(std::move(backend), Options{}) {}

ShellCapture::ShellCapture(std::shared_ptr<platform::CaptureBackend> backend, Options options)
    : backend_(std::move(backend)), options_(options) {
  if (options_.own_pid == 0) options_.own_pid = static_cast<int32_t>(::getpid());
}

ShellCapture::~ShellCapture() { stop_running_capture(state_); }

base::Result<std::vector<core::AudioApp>> ShellCapture::list_running_apps() {
  auto content = backend_->audio_content();
  if (!content) {
    return base::Result<std::vector<core::AudioApp>>::failure(
        sound_server_failure(backend_->missing_sound_server(), content.error()));
  }
  return arrange_apps(content.value().apps, options_.own_pid);
}

base::Result<nlohmann::ordered_json> ShellCapture::list_apps() {
  auto apps = list_running_apps();
  if (!apps) return base::Result<nlohmann::ordered_json>::failure(apps.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const core::AudioApp& app : apps.value()) list.push_back(core::to_json(app));
  return list;
}

base::Result<uint64_t> ShellCapture::start(CaptureState& state, std::optional<std::string> bundle,
                                           core::AudioSink sink, bool numbered) {
  using R = base::Result<uint64_t>;
  std::lock_guard lock(state.mutex_);
  // A new start ends the previous capture even when it then fails.
  state.active_.reset();

  auto content = backend_->audio_content();
  if (!content) {
    return R::failure(sound_server_failure(backend_->missing_sound_server(), content.error()));
  }
  if (!content.value().has_display) return R::failure(std::string(kNoDisplay));
  if (bundle) {
    const auto& apps = content.value().apps;
    bool running = std::any_of(apps.begin(), apps.end(), [&](const platform::RunningApp& app) {
      return app.bundle == *bundle;
    });
    if (!running) return R::failure(std::string(kAppNotRunning));
  }

  platform::BufferHandler handler = [sink = std::move(sink)](const platform::SampleBuffer& buffer) {
    if (!buffer.audio) return;
    if (auto chunk = platform::mix_to_mono(buffer)) sink(std::move(*chunk));
  };
  auto stream = backend_->start_audio(platform::AudioTarget{bundle}, std::move(handler));
  if (!stream) return R::failure(with_cause(kAudioRefused, stream.error()));

  uint64_t number = numbered ? ++session_ : 0;
  state.active_ = ActiveCapture{number, std::move(stream).value()};
  return number;
}

base::Result<uint64_t> ShellCapture::start_capture(std::optional<std::string> bundle,
                                                   core::AudioSink sink) {
  return start(state_, std::move(bundle), std::move(sink), true);
}

base::Status ShellCapture::start_unnumbered(CaptureState& state, std::optional<std::string> bundle,
                                            core::AudioSink sink) {
  auto started = start(state, std::move(bundle), std::move(sink), false);
  if (!started) return base::Status::failure(started.error());
  return base::Status::success();
}

bool ShellCapture::audio_available() { return !backend_->missing_sound_server(); }

void ShellCapture::stop_capture(uint64_t session) {
  std::lock_guard lock(state_.mutex_);
  if (state_.active_ && state_.active_->session == session) state_.active_.reset();
}

base::Result<core::WindowPicture> ShellCapture::window_picture(std::optional<std::string> bundle,
                                                               std::optional<uint32_t> max_width) {
  using R = base::Result<core::WindowPicture>;
  // Each picture holds a thread and up to a screenful of pixels until the
  // backend answers, which may be long after its wait ran out.
  auto slot = PictureSlot::take(pictures_, options_.pictures_at_once);
  if (!slot) return R::failure(std::string(kPicturesBusy));
  auto content = backend_->picture_content();
  if (!content) return R::failure(with_cause(kPictureRefused, content.error()));
  const platform::PictureContent& found = content.value();
  // Without a screen there is nothing to picture, whichever window was asked.
  if (!found.screen) return R::failure(std::string(kNoScreen));

  platform::PictureTarget target;
  platform::Frame rect = found.screen->frame;
  std::string title;
  if (bundle) {
    auto chosen = choose_window(found.windows, *bundle);
    if (!chosen) return R::failure(std::string(kNoWindow));
    const platform::ScreenWindow& window = found.windows[*chosen];
    // Only what is on the screen can be read: a window far larger than the
    // screen must not make a picture of its full size.
    auto visible = on_screen_part(window.frame, found.screen->frame);
    if (!visible) return R::failure(std::string(kNoWindow));
    target.window = window.id;
    rect = *visible;
    title = window.title;
  }
  PictureSize size = picture_size(rect, found.screen->scale, max_width);

  // The picture is taken on a thread of its own so that the wait can be
  // bounded; a late answer lands in the abandoned promise and is dropped.
  std::promise<base::Result<platform::Pixels>> answer;
  auto future = answer.get_future();
  std::thread([backend = backend_, target, size, answer = std::move(answer),
               slot = std::move(*slot)]() mutable {
    answer.set_value(backend->take_picture(target, size.width, size.height));
  }).detach();
  if (future.wait_for(options_.picture_wait) != std::future_status::ready) {
    return R::failure(with_cause(kPictureRefused, kPictureTimeout));
  }
  auto pixels = future.get();
  if (!pixels) return R::failure(with_cause(kPictureRefused, pixels.error()));
  auto png = encode_png(pixels.value());
  if (!png) return R::failure(png.error());
  return core::WindowPicture{std::move(png).value(), std::move(title)};
}

}  // namespace harlowmere::app
