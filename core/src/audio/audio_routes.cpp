#include "audio/audio_routes.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse_query.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "audio/stream_queue.h"
#include "base/result.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/websocket_upgrade.h"
#include "net/websocket_writer.h"

namespace harlowmere::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::size_t kMaxBundleBytes = 200;
constexpr std::size_t kMaxTitleChars = 200;
constexpr uint32_t kMinWidth = 16;
constexpr uint32_t kMaxWidth = 8192;
// How long a closing handshake may take before the socket is simply dropped.
constexpr auto kCloseWait = std::chrono::seconds(3);
constexpr std::string_view kTaskFailed = "The capture request did not complete. Try again.";
constexpr std::string_view kNotUpgrade =
    "This address streams sound over a WebSocket; open it with a WebSocket client.";

HttpResponse audio_error(int status, std::string_view sentence) {
  HttpResponse res = error_response(status, sentence);
  res.headers.set("cache-control", "no-store");
  return res;
}

// The decoded value of the first `key` in a raw query string ("+" is a space,
// as in forms). The outer none means the query could not be read at all.
std::optional<std::optional<std::string>> query_value(std::string_view query,
                                                      std::string_view key) {
  if (query.empty()) return std::optional<std::string>();
  auto params = boost::urls::parse_query(query);
  if (!params) return std::nullopt;
  boost::urls::encoding_opts opts(true);
  for (const auto& param : *params) {
    if (param.key.decode(opts) != key) continue;
    if (!param.has_value) return std::optional<std::string>(std::string());
    return std::optional<std::string>(param.value.decode(opts));
  }
  return std::optional<std::string>();
}

std::optional<std::optional<std::string>> app_from(const HttpRequest& request) {
  auto value = query_value(request.query(), "app");
  if (!value) return std::nullopt;
  return read_app_selector(*value ? std::optional<std::string_view>(**value) : std::nullopt);
}

bool is_bundle_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool is_title_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" -_.~|:()").find(c) != std::string_view::npos;
}

// Runs `fn` on the blocking pool and comes back to the caller's executor. An
// exception thrown by `fn` becomes the failure's text.
template <typename Value, typename Fn>
asio::awaitable<base::Result<Value>> on_blocking_pool(asio::thread_pool::executor_type pool,
                                                      Fn fn) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
  auto result = base::Result<Value>::failure(std::string(kTaskFailed));
  try {
    result = fn();
  } catch (const std::exception& e) {
    result = base::Result<Value>::failure(e.what());
  } catch (...) {
  }
  co_await asio::post(home, asio::use_awaitable);
  co_return result;
}

// ---- /audio/apps and /audio/picture: blocking routes, already on the pool.

HttpResponse audio_apps(const AudioSources& sources) {
  auto provider = sources.provider();
  if (!provider) return audio_error(404, kNoCaptureForSound);
  std::optional<base::Result<nlohmann::ordered_json>> result;
  try {
    result.emplace(provider->list_apps());
  } catch (const std::exception& e) {
    return audio_error(500, e.what());
  } catch (...) {
    return audio_error(500, kTaskFailed);
  }
  if (!*result) return audio_error(403, result->error());
  nlohmann::ordered_json body;
  body["apps"] = std::move(*result).value();
  return json_response(200, body);
}

HttpResponse audio_picture(const AudioSources& sources, const HttpRequest& request) {
  auto provider = sources.provider();
  if (!provider) return audio_error(404, kNoCaptureForPictures);
  auto app = app_from(request);
  if (!app) return audio_error(400, kBadAppSelector);
  std::optional<uint32_t> width;
  auto width_text = query_value(request.query(), "width");
  if (width_text && *width_text) {
    width = read_picture_width(**width_text);
    if (!width) return audio_error(400, kBadPictureWidth);
  }

  std::optional<base::Result<WindowPicture>> result;
  try {
    result.emplace(provider->window_picture(*app, width));
  } catch (const std::exception& e) {
    return audio_error(500, e.what());
  } catch (...) {
    return audio_error(500, kTaskFailed);
  }
  if (!*result) return audio_error(403, result->error());
  WindowPicture picture = std::move(*result).value();
  HttpResponse res;
  res.headers.set("cache-control", "no-store");
  res.headers.set("content-type", "image/png");
  res.headers.set("x-window-title", encode_window_title(picture.title));
  res.body = std::move(picture.png);
  return res;
}

// ---- /audio/stream

// One stream socket: its writer, which sends the chunks, and what the task
// knows of its stage. Touched only on the socket's own executor.
struct AudioStreamSocket {
  explicit AudioStreamSocket(std::shared_ptr<WebSocketWriter> w) : writer(std::move(w)) {}

  std::shared_ptr<WebSocketWriter> writer;
  bool streaming = false;
  bool shutting_down = false;

  // The server is shutting down: a streaming socket closes with 1001 now;
  // one still starting does so as soon as its start is over.
  void shut_down() {
    if (shutting_down) return;
    shutting_down = true;
    if (streaming) writer->shut_down();
  }
};

WebSocketWriterOptions stream_writer_options(std::shared_ptr<StreamQueueCounters> counters) {
  WebSocketWriterOptions options;
  options.queue_bytes = kStreamQueueBytes;
  options.overflow = Overflow::drop_oldest();
  options.binary = true;
  options.close_grace = kCloseWait;
  options.shutdown_grace = kCloseWait;
  options.shutdown_code = static_cast<uint16_t>(websocket::close_code::going_away);
  options.counters = std::move(counters);
  return options;
}

// Built outside the coroutines: g++ 12 rejects braced JSON literals inside them.
std::string started_message() { return dump_json(nlohmann::json{{"t", "started"}}); }

std::string error_message(const std::string& sentence) {
  return dump_json(nlohmann::json{{"t", "error"}, {"message", sentence}});
}

// A close that the page gets a few seconds to answer; a page that has
// stopped reading loses the connection instead.
asio::awaitable<void> close_within_wait(WsStream& ws, websocket::close_reason reason) {
  asio::steady_timer deadline(ws.get_executor());
  deadline.expires_after(kCloseWait);
  deadline.async_wait([&ws](beast::error_code ec) {
    if (!ec) beast::get_lowest_layer(ws).close();
  });
  co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
  deadline.cancel();
}

asio::awaitable<void> stream_app_audio(std::shared_ptr<AudioStreamSocket> s, BeastRequest request,
                                       std::shared_ptr<CaptureProvider> provider,
                                       std::optional<std::string> bundle,
                                       asio::thread_pool::executor_type pool) {
  WsStream& ws = s->writer->ws();
  auto [accept_ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  if (accept_ec) {
    s->writer->session_ended();
    co_return;
  }
  if (s->shutting_down) {
    co_await close_within_wait(ws, websocket::close_code::going_away);
    s->writer->session_ended();
    co_return;
  }

  // Chunks that arrive before "started" has gone out wait in the writer's
  // queue, which starts only after it.
  std::weak_ptr<Sender> target = s->writer;
  auto started = co_await on_blocking_pool<uint64_t>(
      pool, [&] { return provider->start_capture(bundle, push_audio_chunk(target)); });

  if (!started) {
    ws.text(true);
    std::string message = error_message(started.error());
    auto [write_ec, written] =
        co_await ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    if (!write_ec) co_await close_within_wait(ws, websocket::close_reason());
    s->writer->session_ended();
    co_return;
  }
  uint64_t session = started.value();

  bool read = false;
  if (!s->shutting_down) {
    ws.text(true);
    std::string message = started_message();
    auto [write_ec, written] =
        co_await ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    if (!write_ec) {
      s->streaming = true;
      s->writer->start();
      if (s->shutting_down) s->writer->shut_down();
      // The page may send anything; none of it matters but a close or an
      // error. The writer ending (the queue ended, a write failed, a close
      // went unanswered) closes the connection, which ends this read too.
      beast::flat_buffer buffer;
      for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        buffer.consume(buffer.size());
      }
      read = true;
    }
  }

  // The provider's lock may be busy with a start of another page: stop on
  // the pool rather than hold up a runtime thread.
  asio::post(pool, [provider, session] { provider->stop_capture(session); });
  if (!read && s->shutting_down) co_await close_within_wait(ws, websocket::close_code::going_away);
  s->writer->session_ended();
}

HttpResponse audio_stream(const AudioSources& sources, const HttpRequest& request,
                          asio::thread_pool::executor_type pool) {
  auto provider = sources.provider();
  if (!provider) return audio_error(404, kNoCaptureForSound);
  auto app = app_from(request);
  if (!app) return audio_error(400, kBadAppSelector);
  if (!request.websocket_upgrade) {
    HttpResponse res = audio_error(426, kNotUpgrade);
    res.headers.set("upgrade", "websocket");
    return res;
  }
  HttpResponse res;
  res.status = 101;
  res.upgrade = [provider, bundle = *app, pool,
                 counters = sources.queues](WebSocketUpgrade& upgrade) {
    auto s = std::make_shared<AudioStreamSocket>(std::make_shared<WebSocketWriter>(
        std::move(upgrade.stream), stream_writer_options(counters)));
    auto executor = s->writer->ws().get_executor();
    s->writer->keep(upgrade.on_shutdown([weak = std::weak_ptr<AudioStreamSocket>(s), executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->shut_down();
      });
    }));
    asio::co_spawn(executor,
                   stream_app_audio(s, std::move(upgrade.request), provider, bundle, pool),
                   asio::detached);
  };
  return res;
}

}  // namespace

std::optional<std::optional<std::string>> read_app_selector(std::optional<std::string_view> value) {
  if (!value) return std::optional<std::string>();
  std::string_view app = base::trim_white_space(*value);
  if (app.empty() || app == "system") return std::optional<std::string>();
  if (app.size() > kMaxBundleBytes) return std::nullopt;
  for (char c : app) {
    if (!is_bundle_char(c)) return std::nullopt;
  }
  return std::optional<std::string>(std::string(app));
}

std::optional<uint32_t> read_picture_width(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || value.size() > 5) return std::nullopt;
  uint32_t width = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    width = width * 10 + static_cast<uint32_t>(c - '0');
  }
  if (width < kMinWidth || width > kMaxWidth) return std::nullopt;
  return width;
}

std::string encode_window_title(std::string_view title) {
  std::string out;
  for (char c : base::cut_chars(title, kMaxTitleChars)) {
    if (is_title_char(c)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

void add_audio_routes(Router& router, const AudioSources& sources, asio::thread_pool& blocking) {
  router.add(
      "GET", "/audio/apps",
      [sources](const HttpRequest&, const RouteParams&) { return audio_apps(sources); }, true);
  router.add(
      "GET", "/audio/picture",
      [sources](const HttpRequest& request, const RouteParams&) {
        return audio_picture(sources, request);
      },
      true);
  router.add(
      "GET", "/audio/stream",
      [sources, pool = blocking.get_executor()](const HttpRequest& request, const RouteParams&) {
        return audio_stream(sources, request, pool);
      });
}

}  // namespace harlowmere::core
