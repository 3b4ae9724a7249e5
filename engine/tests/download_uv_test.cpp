/*
 * Tests download_uv, ensure_uv and the choice of download source against a local
 * FakeDownloadServer. Each test builds a real gzip tar with shell commands, serves it, and checks
 * either the installed bin/uv under the fixture's engine folder or the exact sentence in the
 * failed Status. Failure cases also assert that nothing was written under that folder. The
 * server's request counter shows when no request was made at all. The last tests check how the
 * source URL and digest come from the build settings or the environment, and check the SHA-256
 * helper itself.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "fake_download_server.h"
#include "install/uv_download.h"
#include "test_support.h"

namespace harlowmere::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeDownloadServer;
using testing::FakeResponse;
using testing::shell_output;
using testing::TempDir;

// Expected bytes of bin/uv after good_archive is installed; good_archive writes the same text
// through printf, which turns its \n escapes into real newlines.
constexpr char kUvScript[] = "#!/bin/sh\necho uv 0.11.5\n";

// A file that cannot be opened gives an empty string: the stream fails and the two iterators are
// equal from the start.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Archives are made by tar and digested by sha256sum, not by the code under
// test. Each builder runs shell commands in a fresh folder and packs `what`.
class UvDownloadTest : public ::testing::Test {
 protected:
  // Runs `setup` in a fresh folder, then `tar_command` there; gives the
  // archive's bytes.
  std::string make_archive(const std::string& setup, const std::string& tar_command) {
    // Each call gets its own numbered folder (a1, a2, ...) under the work folder, so files from
    // different archives never mix. The body-limit test relies on the first call's folder being
    // named a1.
    fs::path dir = work_.path() / ("a" + std::to_string(++archives_));
    fs::create_directories(dir);
    // tar's errors are discarded, and the && chain skips cat when anything fails, so a failed
    // build yields an empty string that callers check for.
    std::string script = "cd '" + dir.string() + "' && " + setup + " && " + tar_command +
                         " 2>/dev/null && cat out.tgz";
    return shell_output(script);
  }

  // The usual release layout: a top folder with uv, uvx and the licence.
  std::string good_archive() {
    // The backslashes are doubled in C++ so the shell's printf sees \n and writes exactly
    // kUvScript. The uvx-alias link points to a file inside pkg, so a good archive must pass the
    // link check and not be refused as an unsafe entry.
    return make_archive("mkdir -p pkg && printf '" + std::string("#!/bin/sh\\necho uv 0.11.5\\n") +
                            "' > pkg/uv && echo uvx > pkg/uvx && echo licence > pkg/LICENSE && "
                            "ln -s uvx pkg/uvx-alias",
                        "tar -czf out.tgz pkg");
  }

  // The expected digest comes from the system's sha256sum, not from base::sha256_hex, so it does
  // not depend on the code under test. cut keeps the 64 hex characters and tr drops the trailing
  // newline.
  std::string sha256sum(const std::string& bytes) {
    // Every call overwrites the same file; it is one of the two names the body-limit test expects
    // to find in the work folder.
    fs::path file = work_.path() / "digest-input";
    std::ofstream(file, std::ios::binary) << bytes;
    return shell_output("sha256sum '" + file.string() + "' | cut -c1-64 | tr -d '\\n'");
  }

  // Tests that pass limits start from a default DownloadLimits and tighten one field.
  base::Status download(const std::string& path, const std::string& expected,
                        const DownloadLimits& limits = {}) {
    return download_uv(folder(), server_.url(path), expected, limits);
  }

  // The fixture never creates this folder, so when it is absent after a failure, download_uv
  // created nothing.
  fs::path folder() const { return work_.path() / "engine"; }

  TempDir work_;
  FakeDownloadServer server_;
  // Numbers the folders made by make_archive.
  int archives_ = 0;
};

TEST_F(UvDownloadTest, GoodArchivePutsAnExecutableUvInBin) {
  std::string archive = good_archive();
  ASSERT_FALSE(archive.empty());
  // The response's fields are the status code, the headers and the body; later tests add more
  // fields after these.
  server_.serve("/uv.tar.gz", {200, {}, archive});
  base::Status status = download("/uv.tar.gz", sha256sum(archive));
  ASSERT_TRUE(status.ok()) << status.error();
  fs::path uv = folder() / "bin" / "uv";
  EXPECT_EQ(read_all(uv), kUvScript);
  struct stat st;
  ASSERT_EQ(stat(uv.c_str(), &st), 0);
  // Only the permission bits are compared, so file-type bits do not affect the check.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Only uv is written, and no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder() / "bin")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"uv"});
  // Running the file through the shell shows that its mode and its first line make it executable.
  EXPECT_EQ(shell_output("'" + uv.string() + "'"), "uv 0.11.5\n");
}

TEST_F(UvDownloadTest, FollowsRedirects) {
  std::string archive = good_archive();
  server_.serve("/release/uv.tar.gz", {200, {}, archive});
  // /latest only answers with a redirect, so the digest check can pass only if the download
  // follows it to the real archive.
  server_.redirect("/latest", "/release/uv.tar.gz");
  base::Status status = download("/latest", sha256sum(archive));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(read_all(folder() / "bin" / "uv"), kUvScript);
}

TEST_F(UvDownloadTest, ALaterUvEntryReplacesAnEarlierOne) {
  // tar stores a/uv before b/uv because a is named first, so the contents of b/uv must end up
  // installed.
  std::string archive = make_archive("mkdir -p a b && echo first > a/uv && echo second > b/uv",
                                     "tar -czf out.tgz a b");
  server_.serve("/uv.tar.gz", {200, {}, archive});
  ASSERT_TRUE(download("/uv.tar.gz", sha256sum(archive)).ok());
  EXPECT_EQ(read_all(folder() / "bin" / "uv"), "second\n");
}

TEST_F(UvDownloadTest, FailuresWriteNothing) {
  std::string good = good_archive();
  std::string good_digest = sha256sum(good);
  std::string tampered = good;
  // A one-bit change in the middle of the archive; it gives the body a different digest from
  // good_digest.
  tampered[tampered.size() / 2] ^= 0x01;
  // A short header followed by 200 filler bytes gives a body that cannot be unpacked as an
  // archive.
  std::string corrupt = "\x1f\x8b\x08\x00" + std::string(200, 'z');

  struct Case {
    const char* name;
    FakeResponse response;
    std::string expected_digest;  // empty: the digest of the body served
    std::string sentence;         // exact, or a prefix when `prefix_only`
    bool prefix_only = false;
  };
  // Transport and checksum cases expect good_digest, so they fail before any unpacking.
  // Archive-shape cases serve the digest of their own body, so they pass the checksum and fail on
  // their contents. A uv that is a folder or a link counts as no uv at all. tar -P keeps the
  // leading ../ or / that --transform puts into the member name. Links whose target leaves the
  // archive are reported by the link's own name, not by its target.
  std::vector<Case> cases = {
      {"one byte changed",
       {200, {}, tampered},
       good_digest,
       "The downloaded uv does not match its checksum (got " + sha256sum(tampered) +
           "). Nothing was installed."},
      {"404",
       {404, {}, "gone"},
       good_digest,
       "127.0.0.1 refused the download of uv (The requested URL returned error: 404). Press Try "
       "again later; if it keeps refusing, install a newer Harlowmere Local."},
      {"500",
       {500, {}, "boom"},
       good_digest,
       "127.0.0.1 refused the download of uv (The requested URL returned error: 500). Press Try "
       "again later; if it keeps refusing, install a newer Harlowmere Local."},
      {"truncated body",
       {200, {}, good, static_cast<long>(good.size() / 2)},
       good_digest,
       "Could not download uv: ",
       true},
      {"corrupt gzip",
       {200, {}, corrupt},
       "",
       "The downloaded uv archive could not be read (",
       true},
      {"no uv member",
       {200, {}, make_archive("mkdir pkg && echo x > pkg/uvx", "tar -czf out.tgz pkg")},
       "",
       "The downloaded archive did not contain uv."},
      {"uv is a folder",
       {200, {}, make_archive("mkdir -p pkg/uv && echo x > pkg/uv/inner", "tar -czf out.tgz pkg")},
       "",
       "The downloaded archive did not contain uv."},
      {"uv is a link",
       {200,
        {},
        make_archive("mkdir pkg && echo x > pkg/uvx && ln -s uvx pkg/uv", "tar -czf out.tgz pkg")},
       "",
       "The downloaded archive did not contain uv."},
      {"../uv member",
       {200, {}, make_archive("echo x > uv", "tar -czPf out.tgz --transform 's,^uv$,../uv,' uv")},
       "",
       "The downloaded uv archive holds an unsafe entry (../uv). Nothing was installed."},
      {"absolute member",
       {200, {}, make_archive("echo x > uv", "tar -czPf out.tgz --transform 's,^uv$,/tmp/uv,' uv")},
       "",
       "The downloaded uv archive holds an unsafe entry (/tmp/uv). Nothing was installed."},
      {"link pointing outside",
       {200,
        {},
        make_archive("mkdir pkg && echo x > pkg/uv && ln -s ../../etc/passwd pkg/evil",
                     "tar -czf out.tgz pkg")},
       "",
       "The downloaded uv archive holds an unsafe entry (pkg/evil). Nothing was installed."},
      {"absolute link",
       {200,
        {},
        make_archive("mkdir pkg && echo x > pkg/uv && ln -s /etc/passwd pkg/evil",
                     "tar -czf out.tgz pkg")},
       "",
       "The downloaded uv archive holds an unsafe entry (pkg/evil). Nothing was installed."},
  };
  // Every case reuses the /case path and the same engine folder, so a bin folder left by one case
  // would also fail every later case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected =
        c.expected_digest.empty() ? sha256sum(c.response.body) : c.expected_digest;
    server_.serve("/case", c.response);
    base::Status status = download("/case", expected);
    ASSERT_FALSE(status.ok());
    if (c.prefix_only) {
      // Messages for truncation and for unreadable archives end with detail from the lower layers,
      // so only their fixed opening is compared.
      EXPECT_EQ(status.error().substr(0, c.sentence.size()), c.sentence) << status.error();
    } else {
      EXPECT_EQ(status.error(), c.sentence);
    }
    EXPECT_FALSE(fs::exists(folder() / "bin"));
  }
}

TEST_F(UvDownloadTest, RefusedConnection) {
  std::uint16_t closed_port;
  {
    // The server exists only to obtain a free port. It is destroyed at the end of this block, so
    // connections to that port are refused.
    FakeDownloadServer gone;
    closed_port = gone.port();
  }
  base::Status status = download_uv(
      folder(), "http://127.0.0.1:" + std::to_string(closed_port) + "/uv", std::string(64, 'a'));
  ASSERT_FALSE(status.ok());
  // Offline, a firewall, a server that is down: the person is told what to do.
  EXPECT_EQ(status.error(),
            "This computer could not reach 127.0.0.1 to download uv. Check that it is online, "
            "then press Try again.");
  // Here even the engine folder must be absent: a refused connection creates nothing at all.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(UvDownloadTest, StalledServerFailsByTheStallLimit) {
  std::string archive = good_archive();
  // The server sends half the archive and then stalls; whether the stall happens is chosen by the
  // response's fifth field.
  server_.serve("/uv.tar.gz", {200, {}, archive, static_cast<long>(archive.size() / 2), true});
  DownloadLimits limits;
  limits.stall_limit = 1s;
  auto started = std::chrono::steady_clock::now();
  base::Status status = download("/uv.tar.gz", sha256sum(archive), limits);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(),
            "The download of uv from 127.0.0.1 stopped: no data arrived for 1 seconds. Check that "
            "this computer is online, then press Try again.");
  // The lower bound shows that the one-second stall limit was waited out. The upper bound shows
  // that nothing longer applied.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(fs::exists(folder() / "bin"));
}

TEST_F(UvDownloadTest, ABodyPastItsLimitIsRefusedAndLeavesNothing) {
  DownloadLimits limits;
  // 1 << 20 bytes is 1 MiB, the size named in the expected sentence.
  limits.max_bytes = 1 << 20;
  const std::string sentence =
      "Could not download uv: the file is larger than 1 MiB, more than it may be";
  const std::string archive = good_archive();
  // A server that never stops sending, and one that announces too much.
  server_.serve("/endless", FakeResponse{200, {}, std::string(65536, 'z'), -1, false, true});
  // This body is small but announces 2 << 20 bytes, that is 2 MiB, twice the 1 MiB limit.
  server_.serve("/announced", FakeResponse{200, {}, archive, -1, false, false, 2 << 20});
  for (const char* path : {"/endless", "/announced"}) {
    SCOPED_TRACE(path);
    base::Status status = download(path, sha256sum(archive), limits);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), sentence);
    EXPECT_FALSE(fs::exists(folder()));
    // The body went to a file without a name beside the engine's folder:
    // only the test's own archive folder and digest input are there.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_.path())) {
      names.insert(entry.path().filename().string());
    }
    // a1 is the only folder good_archive made in this test, and digest-input is left by sha256sum.
    // Any other name here would be a download left behind.
    EXPECT_EQ(names, (std::set<std::string>{"a1", "digest-input"}));
  }
}

TEST_F(UvDownloadTest, AnArchiveThatUnpacksPastItsLimitsIsRefused) {
  struct Case {
    const char* name;
    std::string archive;
    ArchiveLimits limits;
    std::string why;
  };
  // ArchiveLimits holds a limit for one entry and then a limit for all entries together. zeros: a
  // 3145728-byte (3 MiB) uv exceeds the 1 MiB per-entry limit but stays under the 4 MiB total. all
  // entries together: three files of 700000 bytes are each under 1 MiB (1048576 bytes), but
  // together they make 2100000 bytes, which exceeds the total limit.
  const Case cases[] = {
      // Some kilobytes that unpack to 2 GiB, under the default limits.
      {"sparse uv",
       make_archive("mkdir pkg && truncate -s 2G pkg/uv", "tar --sparse -czf out.tgz pkg"),
       {},
       "pkg/uv unpacks to more than 512 MiB"},
      {"zeros",
       make_archive("mkdir pkg && head -c 3145728 /dev/zero > pkg/uv", "tar -czf out.tgz pkg"),
       {1 << 20, 4 << 20},
       "pkg/uv unpacks to more than 1 MiB"},
      {"all entries together",
       make_archive("mkdir pkg && for f in a b uv; do head -c 700000 /dev/zero > pkg/$f; done",
                    "tar -czf out.tgz pkg"),
       {1 << 20, 1 << 20},
       "the archive unpacks to more than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.archive.empty());
    // Every archive is under 100000 bytes, so the refusal can only come from what it unpacks to,
    // not from the download size.
    ASSERT_LT(c.archive.size(), 100000u);
    server_.serve("/uv.tar.gz", {200, {}, c.archive});
    DownloadLimits limits;
    limits.unpack = c.limits;
    base::Status status = download("/uv.tar.gz", sha256sum(c.archive), limits);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "The downloaded uv archive could not be read (" + c.why +
                                  "). Nothing was installed.");
    EXPECT_FALSE(fs::exists(folder() / "bin"));
  }
}

TEST_F(UvDownloadTest, FailedDownloadKeepsTheUvAlreadyThere) {
  fs::create_directories(folder() / "bin");
  std::ofstream(folder() / "bin" / "uv") << "old uv\n";
  std::string archive = good_archive();
  std::string bad = archive;
  // Flipping a bit of the last byte changes the digest, so the download fails at the checksum with
  // an older bin/uv already in place.
  bad.back() ^= 0x01;
  server_.serve("/uv.tar.gz", {200, {}, bad});
  EXPECT_FALSE(download("/uv.tar.gz", sha256sum(archive)).ok());
  // The failed download must leave the file that was already there unchanged.
  EXPECT_EQ(read_all(folder() / "bin" / "uv"), "old uv\n");
}

TEST_F(UvDownloadTest, UnknownDigestRefusesWithoutARequest) {
  server_.serve("/uv.tar.gz", {200, {}, good_archive()});
  // An empty digest, an upper-case digest and a three-character digest are each refused with the
  // same sentence, and the sentence names the URL.
  for (const std::string& digest : {std::string(), std::string(64, 'A'), std::string("abc")}) {
    base::Status status = download("/uv.tar.gz", digest);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(),
              "This build of the application knows no checksum for the uv download (" +
                  server_.url("/uv.tar.gz") +
                  "), so uv was not downloaded. Use a build made with the published SHA-256 of "
                  "that file.");
  }
  // Not one of the three refusals reached the server.
  EXPECT_EQ(server_.requests(), 0);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(UvDownloadTest, SecondInstallReusesUvWithoutARequest) {
  std::string archive = good_archive();
  server_.serve("/uv.tar.gz", {200, {}, archive});
  UvSource source{server_.url("/uv.tar.gz"), sha256sum(archive)};
  ASSERT_TRUE(ensure_uv(folder(), source).ok());
  // The first call downloads and installs bin/uv.
  EXPECT_EQ(server_.requests(), 1);
  ASSERT_TRUE(ensure_uv(folder(), source).ok());
  // The second call finds bin/uv already installed, so the request count stays at one.
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_EQ(uv_program(folder()), folder() / "bin" / "uv");
}

TEST(DefaultUvSource, ComesFromTheBuildSettings) {
  UvSource source = default_uv_source();
  EXPECT_EQ(source.url.rfind("https://", 0), 0u);
  EXPECT_NE(source.url.find("/0.11.5/uv-"), std::string::npos);
  // A build may carry no digest at all; download_uv then refuses with the unknown-checksum
  // sentence.
  EXPECT_TRUE(source.sha256.empty() || base::is_sha256_hex(source.sha256));
}

TEST(UvSourceFromEnvironment, TakesOnlyAWholeLoopbackSetting) {
  const std::string digest(64, 'a');
  const UvSource build = default_uv_source();
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    UvSource expected;
  };
  const Case cases[] = {
      {"nothing set", {}, build},
      {"a local archive",
       {{"HARLOWMERE_TEST_UV_URL", "http://127.0.0.1:4000/uv.tar.gz"},
        {"HARLOWMERE_TEST_UV_SHA256", digest}},
       {"http://127.0.0.1:4000/uv.tar.gz", digest}},
      {"an address elsewhere",
       {{"HARLOWMERE_TEST_UV_URL", "https://example.org/uv.tar.gz"},
        {"HARLOWMERE_TEST_UV_SHA256", digest}},
       build},
      {"a look-alike host",
       {{"HARLOWMERE_TEST_UV_URL", "http://127.0.0.1.example.org/uv.tar.gz"},
        {"HARLOWMERE_TEST_UV_SHA256", digest}},
       build},
      {"another host behind a user part",
       {{"HARLOWMERE_TEST_UV_URL", "http://127.0.0.1:x@127.0.0.2:4000/uv.tar.gz"},
        {"HARLOWMERE_TEST_UV_SHA256", digest}},
       build},
      {"a user part on the loopback address",
       {{"HARLOWMERE_TEST_UV_URL", "http://user@127.0.0.1:4000/uv.tar.gz"},
        {"HARLOWMERE_TEST_UV_SHA256", digest}},
       build},
      {"no port",
       {{"HARLOWMERE_TEST_UV_URL", "http://127.0.0.1/uv.tar.gz"},
        {"HARLOWMERE_TEST_UV_SHA256", digest}},
       build},
      {"no digest", {{"HARLOWMERE_TEST_UV_URL", "http://127.0.0.1:4000/uv.tar.gz"}}, build},
      {"an upper-case digest",
       {{"HARLOWMERE_TEST_UV_URL", "http://127.0.0.1:4000/uv.tar.gz"},
        {"HARLOWMERE_TEST_UV_SHA256", std::string(64, 'A')}},
       build},
      {"a digest alone", {{"HARLOWMERE_TEST_UV_SHA256", digest}}, build},
  };
  for (const Case& c : cases) {
    // Each case gets its own Environment built from its map.
    UvSource got = uv_source(base::Environment::from_map(c.vars));
    EXPECT_EQ(got.url, c.expected.url) << c.what;
    EXPECT_EQ(got.sha256, c.expected.sha256) << c.what;
  }
}

TEST(Sha256Hex, MatchesKnownDigests) {
  // Well-known SHA-256 digests of the empty string and of "abc".
  EXPECT_EQ(base::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace harlowmere::engine
