#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/sha256.h"
#include "fake_download_server.h"
#include "lib/download.h"
#include "lib/uv_download.h"
#include "test_support.h"

namespace harlowmere::engine::testing {

// A variable the fakes read, set for one scope and cleared after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// A uv release archive whose "uv" is the fake uv at `fake_uv`, served by a
// fake download host, with its true digest.
class FakeUvHost {
 public:
  explicit FakeUvHost(const std::filesystem::path& fake_uv) {
    std::string archive =
        shell_output("d=$(mktemp -d) && mkdir \"$d/uv-x\" && cp '" + fake_uv.string() +
                     "' \"$d/uv-x/uv\" && echo uvx > \"$d/uv-x/uvx\" && "
                     "tar -C \"$d\" -czf - uv-x && rm -rf \"$d\"");
    server_.serve("/uv.tar.gz", FakeResponse{200, {}, archive});
    source_ = UvSource{server_.url("/uv.tar.gz"), base::sha256_hex(archive)};
  }
  const UvSource& source() const { return source_; }
  int requests() const { return server_.requests(); }

 private:
  FakeDownloadServer server_;
  UvSource source_;
};

}  // namespace harlowmere::engine::testing
