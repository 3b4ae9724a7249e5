#pragma once

#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "net/send_batch.h"

namespace harlowmere::core {

// The TCP stream under a server WebSocket. Two writers share it: the
// WebSocket layer, which writes its own frames (handshake reply, pongs,
// keep-alive pings, closes) through `async_write_some`, and the socket's
// writer, which writes whole data frames it framed itself through
// `write_frames`, straight to the socket. The gate lets each frame from
// either side go out whole before the other side's next byte, so a control
// frame never lands inside a data frame. After the WebSocket layer has
// written a close frame, data writes fail with `websocket::error::closed`.
//
// Until `start_framing`, after the handshake, the WebSocket layer's writes
// (the handshake reply among them) pass straight through. Everything runs on
// the stream's executor (a strand). Pending operations keep the gate's state
// alive, not the stream.
class FrameGateStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;

  explicit FrameGateStream(boost::beast::tcp_stream&& inner)
      : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  next_layer_type& next_layer() noexcept { return inner_; }
  const next_layer_type& next_layer() const noexcept { return inner_; }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return inner_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  // From now on every write is a WebSocket frame.
  void start_framing() { state_->framing = true; }

  // The WebSocket layer's writes. Each call writes at most up to the end of
  // the frame it is in, so the gate always knows where a frame ends.
  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& buffers) {
          control_write(buffers, std::move(handler));
        },
        handler, buffers);
  }

  // Writes whole frames, header and payload, gathered from `buffers`.
  // What the socket takes at once goes out on the calling thread; true means
  // everything did and `done` will not run. Otherwise `done` runs on the
  // stream's executor once the rest is written or the write failed, and the
  // caller keeps the buffers' memory alive until then. `done` must be
  // copyable.
  template <class Handler>
  bool write_frames(const std::vector<boost::asio::const_buffer>& buffers, Handler done) {
    auto state = state_;
    if (state->control_closed) {
      boost::asio::post(get_executor(), [done = std::move(done)]() mutable {
        done(boost::beast::websocket::error::closed, 0);
      });
      return false;
    }
    if (state->control_left > 0) {
      state->parked_data = [this, &buffers, done]() mutable {
        if (write_frames(buffers, done)) done(boost::beast::error_code(), 0);
      };
      return false;
    }
    auto& socket = inner_.socket();
    boost::beast::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (!ec) {
      if (auto* batch = SendBatch::current()) {
        auto& send = state->batched;
        send.iov.clear();
        send.message = {};
        send.data = nullptr;
        std::size_t total = boost::asio::buffer_size(buffers);
        if (total <= kFlatSendBytes) {
          // Small frames (a caption is a few hundred bytes) are copied into
          // one buffer and sent plainly: the copy costs less than the kernel
          // reading a vector of pieces for each socket.
          send.flat.resize(total);
          boost::asio::buffer_copy(boost::asio::buffer(send.flat), buffers);
          send.data = send.flat.data();
          send.size = total;
        } else {
          for (const auto& piece : buffers)
            send.iov.push_back({const_cast<void*>(piece.data()), piece.size()});
          send.message.msg_iov = send.iov.data();
          send.message.msg_iovlen = send.iov.size();
        }
        if (batch->add(socket.native_handle(), send)) {
          // Until the batch reports, this is a data write in flight.
          state->data_busy = true;
          send.on_sent = [this, state, &buffers, done](long result) mutable {
            state->data_busy = false;
            boost::beast::error_code ec;
            std::size_t sent = 0;
            if (result >= 0) {
              sent = static_cast<std::size_t>(result);
            } else if (result != -EAGAIN && result != -EWOULDBLOCK) {
              ec.assign(static_cast<int>(-result), boost::system::system_category());
            }
            if (sent_some(buffers, sent, ec, done)) {
              resume_control(state);
              done(boost::beast::error_code(), sent);
            }
          };
          return false;
        }
      }
    }
    std::size_t sent = ec ? 0 : socket.write_some(buffers, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      ec = {};
      sent = 0;
    }
    return sent_some(buffers, sent, ec, std::move(done));
  }

  // The size of the frame whose header starts `buffers`: header, mask key
  // and payload. Sets `close` for a close frame. Without a whole header, the
  // bytes given.
  template <class ConstBufferSequence>
  static std::size_t frame_size(const ConstBufferSequence& buffers, bool& close) {
    unsigned char h[10];
    std::size_t have = boost::asio::buffer_copy(boost::asio::buffer(h), buffers);
    std::size_t all = boost::asio::buffer_size(buffers);
    if (have < 2) return all;
    close = (h[0] & 0x0f) == 0x8;
    std::size_t header = 2;
    uint64_t length = h[1] & 0x7f;
    if (length == 126) {
      if (have < 4) return all;
      header = 4;
      length = (uint64_t{h[2]} << 8) | h[3];
    } else if (length == 127) {
      if (have < 10) return all;
      header = 10;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | h[i];
    }
    if (h[1] & 0x80) header += 4;
    return header + static_cast<std::size_t>(length);
  }

 private:
  // A WebSocket-layer write held back while a data write is in flight.
  struct Parked {
    virtual ~Parked() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct ParkedFn final : Parked {
    explicit ParkedFn(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };

  // A data write handed to the thread's send batch.
  struct BatchedSend final : SendBatch::Entry {
    void sent(long result) override {
      auto then = std::move(on_sent);
      on_sent = nullptr;
      then(result);
    }
    std::vector<iovec> iov;
    std::vector<char> flat;
    std::function<void(long)> on_sent;
  };

  // Batched sends up to this size go out from one copied buffer.
  static constexpr std::size_t kFlatSendBytes = 4096;

  struct State {
    bool framing = false;
    std::size_t control_left = 0;  // bytes of the WebSocket layer's frame still to go
    bool control_closed = false;   // the WebSocket layer has written a close frame
    bool data_busy = false;        // a data write is in flight
    std::vector<boost::asio::const_buffer> rest;  // what that write has left
    std::unique_ptr<Parked> parked_control;
    std::function<void()> parked_data;
    BatchedSend batched;
  };

  static void resume_control(const std::shared_ptr<State>& state) {
    if (state->parked_control) {
      auto resume = std::move(state->parked_control);
      resume->run();
    }
  }

  // What follows a data write that sent `sent` bytes of `buffers` at once
  // (or failed with `ec`): true when all went out and `done` will not run;
  // otherwise the rest is written asynchronously, holding the WebSocket
  // layer's writes back until it is, and `done` runs when it is.
  template <class Handler>
  bool sent_some(const std::vector<boost::asio::const_buffer>& buffers, std::size_t sent,
                 boost::beast::error_code ec, Handler done) {
    auto state = state_;
    std::size_t total = boost::asio::buffer_size(buffers);
    if (!ec && sent == total) return true;
    if (ec) {
      boost::asio::post(get_executor(), [done = std::move(done), ec]() mutable { done(ec, 0); });
      return false;
    }
    state->rest.clear();
    for (const auto& piece : buffers) {
      if (sent >= piece.size()) {
        sent -= piece.size();
        continue;
      }
      state->rest.push_back(piece + sent);
      sent = 0;
    }
    state->data_busy = true;
    auto& socket = inner_.socket();
    boost::asio::async_write(
        socket, state->rest,
        boost::asio::bind_executor(
            get_executor(),
            [state, done = std::move(done)](boost::beast::error_code ec, std::size_t n) mutable {
              state->data_busy = false;
              state->rest.clear();
              resume_control(state);
              done(ec, n);
            }));
    return false;
  }

  template <class ConstBufferSequence, class Handler>
  void control_write(const ConstBufferSequence& buffers, Handler handler) {
    auto state = state_;
    if (!state->framing) {
      inner_.async_write_some(buffers, std::move(handler));
      return;
    }
    if (state->data_busy) {
      auto resume = [this, buffers, handler = std::move(handler)]() mutable {
        control_write(buffers, std::move(handler));
      };
      state->parked_control = std::make_unique<ParkedFn<decltype(resume)>>(std::move(resume));
      return;
    }
    if (state->control_left == 0) {
      bool close = false;
      state->control_left = frame_size(buffers, close);
      if (close) state->control_closed = true;
    }
    auto executor = boost::asio::get_associated_executor(handler, get_executor());
    std::vector<boost::asio::const_buffer> limited;
    std::size_t left = state->control_left;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer piece(*it);
      if (piece.size() > left) piece = boost::asio::const_buffer(piece.data(), left);
      left -= piece.size();
      if (piece.size() > 0) limited.push_back(piece);
    }
    inner_.async_write_some(
        limited, boost::asio::bind_executor(executor, [state, handler = std::move(handler)](
                                                          boost::beast::error_code ec,
                                                          std::size_t n) mutable {
          state->control_left = ec || n >= state->control_left ? 0 : state->control_left - n;
          if (state->control_left == 0 && state->parked_data) {
            auto resume = std::move(state->parked_data);
            state->parked_data = nullptr;
            resume();
          }
          std::move(handler)(ec, n);
        }));
  }

  boost::beast::tcp_stream inner_;
  std::shared_ptr<State> state_;
};

// The WebSocket layer closes and tears down the connection through these.
inline void teardown(boost::beast::role_type role, FrameGateStream& stream,
                     boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, FrameGateStream& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace harlowmere::core
