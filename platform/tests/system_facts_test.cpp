/*
 * Tests the parsers that read machine facts from text and from system files. Installed memory
 * comes from the online memory blocks, with MemTotal in meminfo as the fallback. Free disk space
 * comes from the kernel rather than from a tool on PATH. Every unreadable or malformed input gives
 * 0 or an empty name rather than an error.
 */
#include "system/system_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace harlowmere::platform {
namespace {

using harlowmere::testing::TempFolder;

// Only decimal digits, optionally after one "+", are accepted. A lone sign, a minus, a trailing
// space or letters give 0. 18446744073709551615 is the largest uint64 and parses, while one more
// overflows and also gives 0.
TEST(SystemFacts, Counts) {
  struct Case {
    const char* text;
    std::uint64_t value;
  } cases[] = {
      {"17179869184", 17179869184ull},
      {"+5", 5},
      {"", 0},
      {"+", 0},
      {"-1", 0},
      {"12 ", 0},
      {"abc", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_count(c.text), c.value) << '"' << c.text << '"';
}

TEST(SystemFacts, CpuAndOsNames) {
  // The first "model name" line wins, and a tab before the colon is allowed.
  EXPECT_EQ(cpu_model_name("processor\t: 0\nvendor_id\t: X\nmodel name\t: Fast Chip 9\n"
                           "model name\t: Other\n"),
            "Fast Chip 9");
  EXPECT_EQ(cpu_model_name("processor : 0\n"), "");
  EXPECT_EQ(os_pretty_name("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // The value may be unquoted, and single quotes are removed as well (see the os-release file
  // below).
  EXPECT_EQ(os_pretty_name("PRETTY_NAME=Plain\n"), "Plain");
  EXPECT_EQ(os_pretty_name("NAME=x\n"), "");
  // The kB figure is multiplied by 1024: 16303112 kB makes 16694386688 bytes.
  EXPECT_EQ(meminfo_total_bytes("MemTotal:       16303112 kB\nMemFree: 1 kB\n"),
            16303112ull * 1024);
  EXPECT_EQ(meminfo_total_bytes("MemFree: 1 kB\n"), 0u);
}

TEST(SystemFacts, OnlineMemoryBlocks) {
  TempFolder sys;
  sys.write("block_size_bytes", "8000000\n");  // 128 MiB, hexadecimal
  // 130 blocks with 128 of them online gives 128 × 128 MiB = 16 GiB. memory_failure does not
  // count, since it is not a numbered block folder.
  for (int i = 0; i < 130; ++i) {
    sys.write("memory" + std::to_string(i) + "/online", i < 128 ? "1\n" : "0\n");
  }
  sys.write("memory_failure/online", "1\n");  // not a block
  EXPECT_EQ(online_memory_bytes(sys.path()), 128ull * 128 * 1024 * 1024);
  TempFolder empty;
  // An empty folder, with no block size, and a missing folder both give 0.
  EXPECT_EQ(online_memory_bytes(empty.path()), 0u);
  EXPECT_EQ(online_memory_bytes(empty.path() / "missing"), 0u);
}

TEST(SystemFacts, MemoryFromBlocksElseMeminfo) {
  TempFolder sys;
  sys.write("blocks/block_size_bytes", "8000000\n");
  sys.write("blocks/memory0/online", "1\n");
  sys.write("meminfo", "MemTotal: 1024 kB\n");
  // The blocks win when present, giving 128 MiB rather than meminfo's 1 MiB. With no blocks folder
  // the meminfo figure is used, and with neither file the result is 0.
  EXPECT_EQ(installed_memory_bytes(sys.path() / "blocks", sys.path() / "meminfo"), 128ull << 20);
  EXPECT_EQ(installed_memory_bytes(sys.path() / "none", sys.path() / "meminfo"), 1024ull * 1024);
  EXPECT_EQ(installed_memory_bytes(sys.path() / "none", sys.path() / "none"), 0u);
}

TEST(SystemFacts, NamesFromFiles) {
  TempFolder etc;
  etc.write("os-release", "PRETTY_NAME='Test OS 2'\n");
  etc.write("cpuinfo", "model name : Chip\n");
  EXPECT_EQ(os_pretty_name_in(etc.path() / "os-release"), "Test OS 2");
  EXPECT_EQ(cpu_model_name_in(etc.path() / "cpuinfo"), "Chip");
  EXPECT_EQ(os_pretty_name_in(etc.path() / "missing"), "");
  EXPECT_EQ(cpu_model_name_in(etc.path() / "missing"), "");
}

// The free space comes from the kernel: with no tool to be found on the
// search path the figure is still there, and a folder that does not exist
// has none.
TEST(SystemFacts, FreeDiskWithoutAnyTool) {
  TempFolder empty;
  const char* saved = std::getenv("PATH");
  const std::string path = saved ? saved : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  // PATH holds only an empty folder, so no tool can be found, yet a real folder must still show
  // free space.
  const std::uint64_t free_kib = free_disk_kib(empty.path().string());
  const std::uint64_t missing_kib = free_disk_kib((empty.path() / "missing").string());
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_GT(free_kib, 0u);
  EXPECT_EQ(missing_kib, 0u);
}

}  // namespace
}  // namespace harlowmere::platform
