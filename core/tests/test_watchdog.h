#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace harlowmere::core::testing {

// Ends the test process when the code under test hangs or grows its memory
// without bound while the watchdog lives. Neither a call stuck in the kernel
// nor one filling memory can be interrupted from a test, and letting either
// run on would stall or exhaust the machine instead of failing the test.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(60),
                    long long extra_bytes = 1LL << 30)
      : what_(std::move(what)), ceiling_(resident_bytes() + extra_bytes) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    thread_ = std::thread([this, deadline] {
      std::unique_lock lock(mutex_);
      while (!done_) {
        if (std::chrono::steady_clock::now() > deadline) fail("did not finish in time");
        if (resident_bytes() > ceiling_) fail("kept growing its memory");
        wake_.wait_for(lock, std::chrono::milliseconds(10));
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  [[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "FAILED: %s %s; ending the test process.\n", what_.c_str(), why);
    std::fflush(stderr);
    std::_Exit(1);
  }
  static long long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    long long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
  }

  std::string what_;
  long long ceiling_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace harlowmere::core::testing
