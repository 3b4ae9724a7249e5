// Load client for the relay fan-out benchmark. Opens R rooms with one
// presenter and V viewers each on 127.0.0.1:PORT, publishes at RATE messages a
// second per presenter for SECONDS, and prints one JSON line: delivered
// messages a second, delivery latency p50/p99 (the send time travels in each
// message), messages lost or out of order for viewers that stayed connected
// (each message carries its presenter's sequence number), viewers the server
// closed, the server's CPU use, peak RSS and time spent waiting for a
// processor (run queue, summed over its threads) read from /proc/PID, and the
// client's own CPU per message, so a run shows when the client is the limit.
//
// Viewers do not go through a WebSocket library once connected: THREADS
// threads each read their share of the sockets through epoll and parse the
// server's (unmasked) frames in place, which costs a few times less per
// message than a composed read per message and keeps the client out of the
// way up to several hundred thousand messages a second.
//
//   relay_load PORT PID ROOMS VIEWERS RATE SECONDS [THREADS]
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

namespace {

constexpr const char* kKey = "bench-presenter-key-0001";

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Settings {
  uint16_t port = 0;
  int pid = 0;
  int rooms = 1;
  int viewers = 1;
  double rate = 1;
  double seconds = 1;
};

struct Shared {
  std::atomic<bool> measuring{false};
  std::atomic<bool> stopping{false};
  std::atomic<int> failures{0};
  std::mutex mutex;
  std::vector<uint32_t> latencies_us;  // merged at the end of each reader thread
  int64_t lost = 0;                    // sequence gaps seen by viewers
  int64_t reordered = 0;               // a sequence number at or below one already seen
  int64_t closed = 0;                  // viewers whose connection the server closed
};

std::string room_name(int room) { return fmt::format("bench-room-{:04}", room); }

asio::awaitable<bool> connect(Ws& ws, uint16_t port, const std::string& target) {
  auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  ws.read_message_max(1 << 24);
  auto [hs] = co_await ws.async_handshake("127.0.0.1", target, asio::as_tuple(asio::use_awaitable));
  if (hs) co_return false;
  beast::flat_buffer first;
  auto [rd, n] = co_await ws.async_read(first, asio::as_tuple(asio::use_awaitable));
  co_return !rd;
}

// The text is "DUE.SEQ": the time the message was due, in nanoseconds, and
// its number from its presenter, from 1. Both relays keep the text as sent.
struct Stamp {
  int64_t due = -1;
  int64_t seq = 0;
};

Stamp read_stamp(std::string_view message) {
  Stamp stamp;
  auto at = message.find("\"text\":\"");
  if (at == std::string_view::npos) return stamp;
  std::size_t i = at + 8;
  int64_t value = 0;
  for (; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
    value = value * 10 + (message[i] - '0');
  }
  stamp.due = value;
  if (i < message.size() && message[i] == '.') {
    for (++i; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
      stamp.seq = stamp.seq * 10 + (message[i] - '0');
    }
  }
  return stamp;
}

// One viewer's socket as the reader threads see it.
struct ViewerConn {
  int fd = -1;
  std::vector<char> pending;  // the start of a frame not yet whole
  int64_t last_seq = 0;
  bool closed = false;
};

// What one reader thread counts.
struct ReaderCounts {
  std::vector<uint32_t> latencies_us;
  int64_t lost = 0;
  int64_t reordered = 0;
  int64_t closed = 0;
};

// A pong for a ping's payload: client frames are masked; a zero key leaves
// the payload as it is.
void answer_ping(int fd, const char* payload, std::size_t size) {
  if (size > 125) return;
  std::array<char, 6 + 125> frame{};
  frame[0] = static_cast<char>(0x8A);
  frame[1] = static_cast<char>(0x80 | size);
  std::memcpy(frame.data() + 6, payload, size);
  [[maybe_unused]] auto sent = ::send(fd, frame.data(), 6 + size, MSG_NOSIGNAL);
}

// Handles the whole frames at the start of `data`; returns the bytes used.
std::size_t take_frames(ViewerConn& conn, const char* data, std::size_t size, int64_t now,
                        bool measuring, ReaderCounts& counts) {
  std::size_t used = 0;
  while (size - used >= 2) {
    auto b0 = static_cast<unsigned char>(data[used]);
    auto b1 = static_cast<unsigned char>(data[used + 1]);
    std::size_t header = 2;
    uint64_t length = b1 & 0x7f;
    if (length == 126) {
      if (size - used < 4) break;
      header = 4;
      length = (uint64_t{static_cast<unsigned char>(data[used + 2])} << 8) |
               static_cast<unsigned char>(data[used + 3]);
    } else if (length == 127) {
      if (size - used < 10) break;
      header = 10;
      length = 0;
      for (int i = 2; i < 10; ++i)
        length = (length << 8) | static_cast<unsigned char>(data[used + i]);
    }
    if (b1 & 0x80) header += 4;  // servers do not mask, but skip a key if one came
    if (size - used < header + length) break;
    const char* payload = data + used + header;
    switch (b0 & 0x0f) {
      case 0x1: {
        Stamp stamp = read_stamp(std::string_view(payload, length));
        if (stamp.seq > 0) {
          if (stamp.seq <= conn.last_seq) {
            ++counts.reordered;
          } else {
            counts.lost += stamp.seq - conn.last_seq - 1;
            conn.last_seq = stamp.seq;
          }
        }
        if (measuring && stamp.due > 0) {
          counts.latencies_us.push_back(
              static_cast<uint32_t>(std::max<int64_t>(0, (now - stamp.due) / 1000)));
        }
        break;
      }
      case 0x8:
        conn.closed = true;
        break;
      case 0x9:
        answer_ping(conn.fd, payload, length);
        break;
      default:
        break;
    }
    used += header + length;
  }
  return used;
}

// Reads the viewers' sockets until `stopping_readers` is set.
void read_viewers(std::vector<ViewerConn>& conns, Shared& shared,
                  const std::atomic<bool>& stopping_readers) {
  int poll = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(poll, EPOLL_CTL_ADD, conns[i].fd, &event);
  }
  ReaderCounts counts;
  std::vector<char> buffer(256 * 1024);
  std::array<epoll_event, 256> events;
  while (!stopping_readers) {
    int ready = epoll_wait(poll, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < ready; ++e) {
      ViewerConn& conn = conns[events[e].data.u64];
      for (;;) {
        ssize_t got = ::recv(conn.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0) {
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            conn.closed = true;
            epoll_ctl(poll, EPOLL_CTL_DEL, conn.fd, nullptr);
          }
          break;
        }
        // Frames that arrive in one read arrived together: one clock read.
        int64_t now = now_ns();
        bool measuring = shared.measuring;
        auto size = static_cast<std::size_t>(got);
        if (conn.pending.empty()) {
          std::size_t used = take_frames(conn, buffer.data(), size, now, measuring, counts);
          conn.pending.assign(buffer.data() + used, buffer.data() + size);
        } else {
          conn.pending.insert(conn.pending.end(), buffer.data(), buffer.data() + size);
          std::size_t used =
              take_frames(conn, conn.pending.data(), conn.pending.size(), now, measuring, counts);
          conn.pending.erase(conn.pending.begin(),
                             conn.pending.begin() + static_cast<std::ptrdiff_t>(used));
        }
        if (static_cast<std::size_t>(got) < buffer.size()) break;
      }
    }
  }
  ::close(poll);
  for (const auto& conn : conns) counts.closed += conn.closed ? 1 : 0;
  std::lock_guard lock(shared.mutex);
  shared.latencies_us.insert(shared.latencies_us.end(), counts.latencies_us.begin(),
                             counts.latencies_us.end());
  shared.lost += counts.lost;
  shared.reordered += counts.reordered;
  shared.closed += counts.closed;
}

asio::awaitable<void> presenter(std::shared_ptr<Ws> ws, double rate, Shared& shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  auto next = std::chrono::steady_clock::now();
  int64_t sequence = 0;
  ws->text(true);
  while (!shared.stopping) {
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!shared.measuring) continue;
    // Stamped with the time it was due, not the time it went out: a server
    // that stops reading its presenter holds the presenter back, and that
    // delay belongs in the latency rather than vanishing from it.
    int64_t due =
        std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    std::string message =
        fmt::format(R"({{"t":"live","speaker":"1","text":"{}.{}"}})", due, ++sequence);
    auto [ec, n] =
        co_await ws->async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      ++shared.failures;
      break;
    }
  }
}

struct ProcessUse {
  double cpu_seconds = 0;
  long peak_rss_kb = 0;
  // Time the process's threads were ready to run but waited for a processor:
  // on a shared machine, the part of the latency that other load causes.
  double runqueue_wait_seconds = 0;
};

ProcessUse process_use(int pid) {
  ProcessUse use;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) {
        stime = std::stoul(field);
        break;
      }
    }
    use.cpu_seconds =
        static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) use.peak_rss_kb = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double on_cpu_ns = 0, waiting_ns = 0;
    if (schedstat >> on_cpu_ns >> waiting_ns) use.runqueue_wait_seconds += waiting_ns / 1e9;
  }
  return use;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: relay_load PORT PID ROOMS VIEWERS RATE SECONDS [THREADS]\n");
    return 2;
  }
  Settings s;
  s.port = static_cast<uint16_t>(std::stoi(argv[1]));
  s.pid = std::stoi(argv[2]);
  s.rooms = std::stoi(argv[3]);
  s.viewers = std::stoi(argv[4]);
  s.rate = std::stod(argv[5]);
  s.seconds = std::stod(argv[6]);
  unsigned threads = argc > 7 ? static_cast<unsigned>(std::stoul(argv[7])) : 3;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  Shared shared;

  auto open = [&](const std::string& target) {
    auto ws = std::make_shared<Ws>(asio::make_strand(io));
    std::atomic<bool> ok{false};
    std::latch done(1);
    asio::co_spawn(ws->get_executor(), connect(*ws, s.port, target),
                   [&](std::exception_ptr, bool result) {
                     ok = result;
                     done.count_down();
                   });
    done.wait();
    return ok ? ws : nullptr;
  };

  std::vector<std::shared_ptr<Ws>> presenters, viewers;
  for (int r = 0; r < s.rooms; ++r) {
    auto p = open("/ws/" + room_name(r) + "?role=publisher&key=" + kKey);
    if (!p) {
      std::fprintf(stderr, "presenter %d could not connect\n", r);
      return 1;
    }
    presenters.push_back(p);
  }
  // Viewers connect in batches so the listener's backlog never overflows.
  constexpr int kBatch = 64;
  std::vector<std::string> targets;
  for (int r = 0; r < s.rooms; ++r) {
    for (int v = 0; v < s.viewers; ++v) targets.push_back("/ws/" + room_name(r) + "?role=viewer");
  }
  int refused = 0;
  for (std::size_t start = 0; start < targets.size(); start += kBatch) {
    std::size_t end = std::min(targets.size(), start + kBatch);
    std::latch done(static_cast<std::ptrdiff_t>(end - start));
    std::mutex m;
    for (std::size_t i = start; i < end; ++i) {
      auto ws = std::make_shared<Ws>(asio::make_strand(io));
      asio::co_spawn(ws->get_executor(), connect(*ws, s.port, targets[i]),
                     [&, ws](std::exception_ptr, bool ok) {
                       {
                         std::lock_guard lock(m);
                         if (ok) {
                           viewers.push_back(ws);
                         } else {
                           ++refused;
                         }
                       }
                       done.count_down();
                     });
    }
    done.wait();
  }
  // The viewers leave Beast here: each reader thread polls its share of the
  // sockets itself. Nothing is buffered yet, since presenters send only
  // while measuring.
  std::vector<std::vector<ViewerConn>> shares(threads);
  for (std::size_t i = 0; i < viewers.size(); ++i) {
    tcp::socket socket = beast::get_lowest_layer(*viewers[i]).release_socket();
    ViewerConn conn;
    conn.fd = socket.release();
    shares[i % threads].push_back(std::move(conn));
  }
  viewers.clear();
  std::atomic<bool> stopping_readers{false};
  std::vector<std::thread> readers;
  for (auto& share : shares) {
    readers.emplace_back(
        [&share, &shared, &stopping_readers] { read_viewers(share, shared, stopping_readers); });
  }
  for (auto& p : presenters) {
    asio::co_spawn(p->get_executor(), presenter(p, s.rate, shared), asio::detached);
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ProcessUse before = process_use(s.pid);
  rusage client_before{};
  getrusage(RUSAGE_SELF, &client_before);
  auto began = std::chrono::steady_clock::now();
  shared.measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
  shared.stopping = true;
  // Let what is in flight arrive, then stop counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  shared.measuring = false;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ProcessUse after = process_use(s.pid);
  rusage client_after{};
  getrusage(RUSAGE_SELF, &client_after);

  stopping_readers = true;
  for (auto& t : readers) t.join();
  std::size_t connected = 0;
  for (auto& share : shares) {
    connected += share.size();
    for (auto& conn : share) ::close(conn.fd);
  }
  for (auto& ws : presenters) {
    asio::post(ws->get_executor(), [ws] { beast::get_lowest_layer(*ws).close(); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();

  auto& lat = shared.latencies_us;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) {
    return lat.empty()
               ? 0.0
               : lat[static_cast<std::size_t>(q * static_cast<double>(lat.size() - 1))] / 1000.0;
  };
  auto cpu_seconds = [](const rusage& use) {
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  };
  double expected = s.rate * s.seconds * static_cast<double>(connected);
  double server_cpu = after.cpu_seconds - before.cpu_seconds;
  double client_cpu = cpu_seconds(client_after) - cpu_seconds(client_before);
  double received = static_cast<double>(lat.size());
  // Server CPU per delivered message, the figure the fan-out's cost is judged by.
  double cpu_us_per_message = lat.empty() ? 0.0 : 1e6 * server_cpu / received;
  double client_us_per_message = lat.empty() ? 0.0 : 1e6 * client_cpu / received;
  std::printf(
      R"({"rooms":%d,"viewers":%d,"rate":%.0f,"connected":%zu,"refused":%d,"delivered_per_s":%.0f,)"
      R"("expected":%.0f,"received":%zu,"lost":%lld,"reordered":%lld,"closed":%lld,)"
      R"("p50_ms":%.2f,"p99_ms":%.2f,"server_cpu_s":%.2f,)"
      R"("server_cpu_pct":%.0f,"server_cpu_us_per_msg":%.2f,"server_peak_rss_mb":%.1f,)"
      R"("server_wait_pct":%.0f,"client_cpu_pct":%.0f,"client_cpu_us_per_msg":%.2f})"
      "\n",
      s.rooms, s.viewers, s.rate, connected, refused, received / s.seconds, expected, lat.size(),
      static_cast<long long>(shared.lost), static_cast<long long>(shared.reordered),
      static_cast<long long>(shared.closed), pct(0.5), pct(0.99), server_cpu,
      100.0 * server_cpu / elapsed, cpu_us_per_message, after.peak_rss_kb / 1024.0,
      100.0 * (after.runqueue_wait_seconds - before.runqueue_wait_seconds) / elapsed,
      100.0 * client_cpu / elapsed, client_us_per_message);
  return 0;
}
