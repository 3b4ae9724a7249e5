#include "install/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/url/parse.hpp>

#include "install/install_groups.h"
#include "net/curl_transfer.h"
#include "system/child_process.h"

namespace harlowmere::engine {
namespace fs = std::filesystem;

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Where the body goes: the unnamed file, the running digest and the count.
struct BodySink {
  int fd = -1;
  EVP_MD_CTX* digest = nullptr;
  std::uint64_t written = 0;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
  int write_errno = 0;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->written + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      sink->write_errno = errno;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  EVP_DigestUpdate(sink->digest, data, n);
  sink->written += n;
  return n;
}

// Fails the transfer once the byte count has not moved for the stall limit,
// and at once when the application quits.
struct StallWatch {
  std::chrono::milliseconds limit;
  curl_off_t last_bytes = -1;
  std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
  bool stalled = false;
  bool quitting = false;
  bool cancelled = false;
};

int watch_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* watch = static_cast<StallWatch*>(user);
  if (install_groups_ending()) {
    watch->quitting = true;
    return 1;
  }
  if (install_cancelled()) {
    watch->cancelled = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (received != watch->last_bytes) {
    watch->last_bytes = received;
    watch->last_change = now;
    return 0;
  }
  if (now - watch->last_change >= watch->limit) {
    watch->stalled = true;
    return 1;
  }
  return 0;
}

// A file with no name in `dir` (or the temporary folder): gone once closed,
// whatever happens to the process.
base::Result<base::UniqueFd> open_unnamed_file(const fs::path& dir) {
  using R = base::Result<base::UniqueFd>;
  std::error_code ec;
  fs::path where = !dir.empty() && fs::is_directory(dir, ec) ? dir : fs::temp_directory_path(ec);
  if (ec) where = "/tmp";
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return base::UniqueFd(fd);
  // Not every file system offers unnamed files: a named one, unlinked at once.
  std::string pattern = (where / ".download-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return R::failure(platform::system_error_text(errno));
  ::unlink(pattern.c_str());
  return base::UniqueFd(fd);
}

std::string hex(const unsigned char* bytes, unsigned length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string mebibytes(std::uint64_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

namespace {

bool unreachable(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

// The host of `url` as a person knows it ("github.com"); the whole address
// when it has none.
std::string host_of(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->host().empty()) return url;
  return std::string(parsed->host());
}

}  // namespace

std::string download_failure_sentence(std::string_view what, const std::string& url,
                                      DownloadTrouble trouble, const std::string& error) {
  switch (trouble) {
    case DownloadTrouble::unreachable:
      return fmt::format(
          "This computer could not reach {} to download {}. Check that it is online, then press "
          "Try again.",
          host_of(url), what);
    case DownloadTrouble::refused:
      return fmt::format(
          "{} refused the download of {} ({}). Press Try again later; if it keeps refusing, "
          "install a newer Harlowmere Local.",
          host_of(url), what, error);
    case DownloadTrouble::stalled:
      return fmt::format(
          "The download of {} from {} stopped: {}. Check that this computer is online, then "
          "press Try again.",
          what, host_of(url), error);
    case DownloadTrouble::other:
      break;
  }
  return fmt::format("Could not download {}: {}", what, error);
}

base::Result<DownloadedFile> download_to_file(const std::string& url, const fs::path& scratch_dir,
                                              const DownloadLimits& limits,
                                              DownloadTrouble* trouble) {
  using R = base::Result<DownloadedFile>;
  DownloadTrouble ignored = DownloadTrouble::other;
  DownloadTrouble& kind = trouble ? *trouble : ignored;
  kind = DownloadTrouble::other;
  core::CurlTransfer transfer(url);
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!transfer.ready() || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return R::failure("the download client could not be set up");
  }
  auto file = open_unnamed_file(scratch_dir);
  if (!file) return R::failure(file.error());

  CURL* h = transfer.handle();
  BodySink sink{file.value().get(), digest.get(), 0, limits.max_bytes};
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(limits.max_redirects));
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // A body that announces more than the limit is refused before it comes.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  // No limit on the whole exchange: a large archive on a slow link must
  // arrive. A server that stops sending fails by the stall watch instead.
  transfer.set_connect_timeout(limits.connect_timeout);
  StallWatch watch{limits.stall_limit};
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "harlowmere");
  CURLcode rc = transfer.perform();
  if (watch.quitting) return R::failure("the application is quitting");
  if (watch.cancelled) return R::failure("the install was cancelled");
  if (watch.stalled) {
    // Still not connected to the server (a name that never resolves, a proxy
    // that never answers) is a server out of reach, not one that stopped
    // sending. Over https, connected means the secure handshake was made.
    curl_off_t tls_us = 0;
    curl_off_t tcp_us = 0;
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls_us);
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &tcp_us);
    const bool connected = url.starts_with("https:") ? tls_us > 0 : tcp_us > 0;
    kind = connected ? DownloadTrouble::stalled : DownloadTrouble::unreachable;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.stall_limit).count();
    return R::failure("no data arrived for " + std::to_string(seconds) + " seconds");
  }
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return R::failure(fmt::format("the file is larger than {}, more than it may be",
                                  mebibytes(limits.max_bytes)));
  }
  if (sink.write_errno != 0) return R::failure(platform::system_error_text(sink.write_errno));
  if (rc != CURLE_OK) {
    if (rc == CURLE_HTTP_RETURNED_ERROR) kind = DownloadTrouble::refused;
    if (unreachable(rc)) kind = DownloadTrouble::unreachable;
    return R::failure(transfer.error_text(rc));
  }

  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(digest.get(), bytes, &length) != 1) {
    return R::failure("the download could not be digested");
  }
  DownloadedFile out;
  out.file = std::move(file).value();
  out.size = sink.written;
  out.sha256 = hex(bytes, length);
  return out;
}

}  // namespace harlowmere::engine
