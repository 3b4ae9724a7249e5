#include "system/system_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "temp_folder.h"

namespace harlowmere::platform {
namespace {

using harlowmere::testing::TempFolder;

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

TEST(SystemFacts, DfAvailableField) {
  struct Case {
    const char* name;
    const char* output;
    std::uint64_t kib;
  } cases[] = {
      {"GNU df",
       "Filesystem 1K-blocks Used Available Use% Mounted on\n"
       "/dev/sda1   102400000 40000000 5242880  89% /\n",
       5242880},
      {"runs of blanks and tabs", "h\n/dev/x \t 1   2\t\t 77 3% /h", 77},
      {"no second line", "Filesystem 1K-blocks Used Available Use% Mounted on", 0},
      {"three fields", "h\n/dev/x 1 2\n", 0},
      {"field not a number", "h\n/dev/x 1 2 lots 3% /\n", 0},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(df_available_kib(c.output), c.kib) << c.name;
}

TEST(SystemFacts, CpuAndOsNames) {
  EXPECT_EQ(cpu_model_name("processor\t: 0\nvendor_id\t: X\nmodel name\t: Fast Chip 9\n"
                           "model name\t: Other\n"),
            "Fast Chip 9");
  EXPECT_EQ(cpu_model_name("processor : 0\n"), "");
  EXPECT_EQ(os_pretty_name("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(os_pretty_name("PRETTY_NAME=Plain\n"), "Plain");
  EXPECT_EQ(os_pretty_name("NAME=x\n"), "");
  EXPECT_EQ(meminfo_total_bytes("MemTotal:       16303112 kB\nMemFree: 1 kB\n"),
            16303112ull * 1024);
  EXPECT_EQ(meminfo_total_bytes("MemFree: 1 kB\n"), 0u);
}

TEST(SystemFacts, OnlineMemoryBlocks) {
  TempFolder sys;
  sys.write("block_size_bytes", "8000000\n");  // 128 MiB, hexadecimal
  for (int i = 0; i < 130; ++i) {
    sys.write("memory" + std::to_string(i) + "/online", i < 128 ? "1\n" : "0\n");
  }
  sys.write("memory_failure/online", "1\n");  // not a block
  EXPECT_EQ(online_memory_bytes(sys.path()), 128ull * 128 * 1024 * 1024);
  TempFolder empty;
  EXPECT_EQ(online_memory_bytes(empty.path()), 0u);
  EXPECT_EQ(online_memory_bytes(empty.path() / "missing"), 0u);
}

TEST(SystemFacts, MemoryFromBlocksElseMeminfo) {
  TempFolder sys;
  sys.write("blocks/block_size_bytes", "8000000\n");
  sys.write("blocks/memory0/online", "1\n");
  sys.write("meminfo", "MemTotal: 1024 kB\n");
  EXPECT_EQ(installed_memory_bytes(sys.path() / "blocks", sys.path() / "meminfo"), 128ull << 20);
  EXPECT_EQ(installed_memory_bytes(sys.path() / "none", sys.path() / "meminfo"), 1024ull * 1024);
  EXPECT_EQ(installed_memory_bytes(sys.path() / "none", sys.path() / "none"), 0u);
}

TEST(SystemFacts, NamesFromFilesAndDiskThroughDf) {
  TempFolder etc;
  etc.write("os-release", "PRETTY_NAME='Test OS 2'\n");
  etc.write("cpuinfo", "model name : Chip\n");
  EXPECT_EQ(os_pretty_name_in(etc.path() / "os-release"), "Test OS 2");
  EXPECT_EQ(cpu_model_name_in(etc.path() / "cpuinfo"), "Chip");
  EXPECT_EQ(os_pretty_name_in(etc.path() / "missing"), "");
  EXPECT_EQ(cpu_model_name_in(etc.path() / "missing"), "");

  std::vector<std::string> asked;
  const auto df = [&](const std::string& program, const std::vector<std::string>& args) {
    asked = args;
    asked.insert(asked.begin(), program);
    return std::string("h\n/dev/x 1 2 42 1% /\n");
  };
  EXPECT_EQ(free_disk_kib("/home/u", df), 42u);
  EXPECT_EQ(asked, (std::vector<std::string>{"df", "-k", "/home/u"}));
  // The real df answers for the folder that surely exists.
  EXPECT_GT(free_disk_kib("/"), 0u);
}

TEST(RunTrimmed, OutputTrimmedAndRepairedWithStdinEmpty) {
  EXPECT_EQ(run_trimmed("printf", {"  \\n hello world \\t\\n"}), "hello world");
  EXPECT_EQ(run_trimmed("printf", {"a\\377b"}),
            "a\xEF\xBF\xBD"
            "b");
  // Standard input is empty and standard error is not captured.
  EXPECT_EQ(run_trimmed("sh", {"-c", "cat; echo err >&2; echo out; exit 3"}), "out");
  EXPECT_EQ(run_trimmed("harlowmere-no-such-program", {}), "");
}

TEST(RunTrimmed, TheToolHoldsNoDescriptorOfOurs) {
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  // A test of the path opens nothing, so the answer is about our descriptor.
  const std::string fd = "/proc/$$/fd/" + std::to_string(leaky_pipe[1]);
  EXPECT_EQ(run_trimmed("sh", {"-c", "if [ -e " + fd + " ]; then echo held; else echo closed; fi"}),
            "closed");
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
}

}  // namespace
}  // namespace harlowmere::platform
