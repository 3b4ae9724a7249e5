#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/services.h"
#include "net/runtime.h"

namespace harlowmere::core::testing {

// Real local services for one test: a data folder of its own, a small
// runtime, and the slots start_services fills. Tests set `vars_` (the
// environment the services read) and `options_` before calling start().
class ServicesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("harlowmere-" + std::string(info->test_suite_name()) + "-" +
            std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::create_directories(dir_);
    vars_["HARLOWMERE_DATA_DIR"] = dir_.string();
    options_.runtime = &runtime_;
  }
  void TearDown() override {
    if (auto handle = slots_.services.take()) {
      handle->shutdown();
      EXPECT_TRUE(handle->wait(std::chrono::seconds(5)));
    }
    std::filesystem::remove_all(dir_);
  }

  // Starts (or restarts) the services with the current vars_ and options_.
  void start() {
    env_ = std::make_unique<base::Environment>(base::Environment::from_map(vars_));
    options_.env = env_.get();
    start_services(slots_, options_);
  }
  // The running server's port, 0 when none runs.
  uint16_t port() {
    auto handle = slots_.services.get();
    return handle ? handle->state().config->port : 0;
  }

  Runtime runtime_{2, 2};
  ServicesSlots slots_;
  ServicesOptions options_;
  std::map<std::string, std::string> vars_;
  std::unique_ptr<base::Environment> env_;
  std::filesystem::path dir_;
};

}  // namespace harlowmere::core::testing
