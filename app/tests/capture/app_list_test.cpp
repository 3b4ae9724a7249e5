/*
 * Tests arrange_apps, which turns running apps into the capture list. It drops this process's pid
 * and any entry with an empty name or id, sorts by upper-cased name compared bytewise with a
 * stable sort, and removes duplicate ids only when they are adjacent. A parameterized suite runs
 * one case per row and names each run by its row's name.
 */
#include "capture/app_list.h"

#include <gtest/gtest.h>

namespace harlowmere::app {
namespace {

using platform::RunningApp;

constexpr int32_t kOwnPid = 777;

struct ListCase {
  std::string name;
  std::vector<RunningApp> running;
  std::vector<std::string> expected_bundles;
};

// Lets gtest print a failing case by its name instead of by its raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

const ListCase kListCases[] = {
    {"LeavesOutThisProcess",
     {{kOwnPid, "Harlowmere", "harlowmere"}, {1, "Player", "org.player"}},
     {"org.player"}},
    {"LeavesOutEmptyNamesAndIds",
     {{1, "", "org.nameless"}, {2, "Idless", ""}, {3, "Player", "org.player"}},
     {"org.player"}},
    {"ComparesUpperCasedNames",
     {{1, "zoom", "us.zoom"}, {2, "Zed", "dev.zed"}, {3, "apple", "com.apple"}},
     {"com.apple", "dev.zed", "us.zoom"}},
    // "ß" upper-cases to "SS", so "Maß" sorts as "MASS", before "MAT".
    {"UpperCasesSharpSAsTwoLetters",
     {{1, "Mat", "app.mat"}, {2, "Maß", "app.mass"}, {3, "Masz", "app.masz"}},
     {"app.mass", "app.masz", "app.mat"}},
    {"ComparesBytesAfterUpperCasing",
     {{1, "Émile", "app.emile"}, {2, "Zulu", "app.zulu"}},
     {"app.zulu", "app.emile"}},
    {"KeepsTheOrderOfEqualNames",
     {{1, "Same", "app.second"}, {2, "same", "app.first"}},
     {"app.second", "app.first"}},
    {"DropsConsecutiveDuplicateIds",
     {{1, "Player", "org.player"}, {2, "Player", "org.player"}, {3, "Player", "org.player"}},
     {"org.player"}},
    {"KeepsDuplicatesThatAreNotAdjacent",
     {{1, "Alpha", "org.same"}, {2, "Beta", "org.other"}, {3, "Gamma", "org.same"}},
     {"org.same", "org.other", "org.same"}},
};

class ArrangeApps : public ::testing::TestWithParam<ListCase> {};

TEST_P(ArrangeApps, FiltersSortsAndDeduplicates) {
  std::vector<std::string> bundles;
  for (const core::AudioApp& app : arrange_apps(GetParam().running, kOwnPid)) {
    bundles.push_back(app.bundle);
  }
  EXPECT_EQ(bundles, GetParam().expected_bundles);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArrangeApps, ::testing::ValuesIn(kListCases),
                         [](const auto& info) { return info.param.name; });

// A kept entry carries its pid, name and id through unchanged.
TEST(ArrangeApps, KeepsPidNameAndId) {
  auto apps = arrange_apps({{42, "Player", "org.player"}}, kOwnPid);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].pid, 42);
  EXPECT_EQ(apps[0].name, "Player");
  EXPECT_EQ(apps[0].bundle, "org.player");
}

}  // namespace
}  // namespace harlowmere::app
