// Load client for the relay fan-out benchmark. Opens R rooms with one
// presenter and V viewers each on 127.0.0.1:PORT, publishes at RATE messages a
// second per presenter for SECONDS, and prints one JSON line: delivered
// messages a second, delivery latency p50/p99 (the send time travels in each
// message), and the server's CPU use and peak RSS read from /proc/PID.
//
//   relay_load PORT PID ROOMS VIEWERS RATE SECONDS [THREADS]
#include <fmt/format.h>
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
#include <atomic>
#include <chrono>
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
  std::atomic<int64_t> delivered{0};
  std::atomic<int> failures{0};
  std::mutex mutex;
  std::vector<uint32_t> latencies_us;  // merged at the end of each viewer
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

// The send time is the number after "text":" in both relays' forms.
int64_t sent_at(std::string_view message) {
  auto at = message.find("\"text\":\"");
  if (at == std::string_view::npos) return -1;
  int64_t value = 0;
  for (std::size_t i = at + 8; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
    value = value * 10 + (message[i] - '0');
  }
  return value;
}

asio::awaitable<void> viewer(std::shared_ptr<Ws> ws, Shared& shared) {
  std::vector<uint32_t> mine;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (!shared.measuring) continue;
    auto data = buffer.cdata();
    int64_t at = sent_at(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (at <= 0) continue;
    mine.push_back(static_cast<uint32_t>(std::max<int64_t>(0, (now_ns() - at) / 1000)));
  }
  shared.delivered += static_cast<int64_t>(mine.size());
  std::lock_guard lock(shared.mutex);
  shared.latencies_us.insert(shared.latencies_us.end(), mine.begin(), mine.end());
}

asio::awaitable<void> presenter(std::shared_ptr<Ws> ws, double rate, Shared& shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  auto next = std::chrono::steady_clock::now();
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
    std::string message = fmt::format(R"({{"t":"live","speaker":"1","text":"{}"}})", due);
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
  for (auto& v : viewers) asio::co_spawn(v->get_executor(), viewer(v, shared), asio::detached);
  for (auto& p : presenters) {
    asio::co_spawn(p->get_executor(), presenter(p, s.rate, shared), asio::detached);
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ProcessUse before = process_use(s.pid);
  auto began = std::chrono::steady_clock::now();
  shared.measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
  shared.stopping = true;
  // Let what is in flight arrive, then stop counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  shared.measuring = false;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ProcessUse after = process_use(s.pid);

  for (auto& ws : viewers) {
    asio::post(ws->get_executor(), [ws] { beast::get_lowest_layer(*ws).close(); });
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
  double expected = s.rate * s.seconds * static_cast<double>(viewers.size());
  double server_cpu = after.cpu_seconds - before.cpu_seconds;
  // Server CPU per delivered message, the figure the fan-out's cost is judged by.
  double cpu_us_per_message =
      lat.empty() ? 0.0 : 1e6 * server_cpu / static_cast<double>(lat.size());
  std::printf(
      R"({"rooms":%d,"viewers":%d,"rate":%.0f,"connected":%zu,"refused":%d,"delivered_per_s":%.0f,)"
      R"("expected":%.0f,"received":%zu,"p50_ms":%.2f,"p99_ms":%.2f,"server_cpu_s":%.2f,)"
      R"("server_cpu_pct":%.0f,"server_cpu_us_per_msg":%.2f,"server_peak_rss_mb":%.1f})"
      "\n",
      s.rooms, s.viewers, s.rate, viewers.size(), refused,
      static_cast<double>(lat.size()) / s.seconds, expected, lat.size(), pct(0.5), pct(0.99),
      server_cpu, 100.0 * server_cpu / elapsed, cpu_us_per_message, after.peak_rss_kb / 1024.0);
  return 0;
}
