/*
 * Checks that uv_environment, given an engine folder, a cache variable and that variable's folder,
 * returns exactly five name/value pairs in a fixed order: uv's Python and cache folders under the
 * engine folder, managed-only Python, the cache variable, and unbuffered output.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "install/uv_environment.h"

namespace harlowmere::engine {
namespace {

TEST(UvEnvironment, ListsTheFiveVariablesInOrder) {
  auto env = uv_environment("/data/engine", "HF_HOME", "/data/engine/huggingface");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"UV_PYTHON_INSTALL_DIR", "/data/engine/python"},
      {"UV_CACHE_DIR", "/data/engine/cache"},
      {"UV_PYTHON_PREFERENCE", "only-managed"},
      {"HF_HOME", "/data/engine/huggingface"},
      {"PYTHONUNBUFFERED", "1"},
  };
  EXPECT_EQ(env, expected);
}

}  // namespace
}  // namespace harlowmere::engine
