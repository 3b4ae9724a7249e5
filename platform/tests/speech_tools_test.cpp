#include "system/speech_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_folder.h"

namespace harlowmere::platform {
namespace {

namespace fs = std::filesystem;

// A fake espeak-ng first on PATH that succeeds only when the descriptor
// named by LEAKY_FD is not open in it; a test of the path opens nothing.
TEST(SpeechTools, TheToolHoldsNoDescriptorOfOurs) {
  harlowmere::testing::TempFolder dir;
  {
    std::ofstream script(dir.path() / "espeak-ng");
    script << "#!/bin/sh\n[ ! -e /proc/$$/fd/$LEAKY_FD ]\n";
  }
  fs::permissions(dir.path() / "espeak-ng", fs::perms::owner_all);
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  const char* path = std::getenv("PATH");
  const std::string old_path = path ? path : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  ::setenv("LEAKY_FD", std::to_string(leaky_pipe[1]).c_str(), 1);

  const base::Status spoken = speak_to_file(dir.path() / "out.wav", "hello");

  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("LEAKY_FD");
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
  EXPECT_TRUE(spoken.ok()) << "the tool still held our descriptor";
}

}  // namespace
}  // namespace harlowmere::platform
