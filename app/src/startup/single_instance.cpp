#include "startup/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "system/accept_or_wake.h"

namespace harlowmere::app {

namespace {

constexpr char kReopen[] = "reopen\n";
constexpr std::string_view kAction = "action ";
constexpr char kDone[] = "ok\n";
constexpr char kRefused[] = "refused\n";
// The longest request the listener reads: "action " and a short name.
constexpr std::size_t kRequestBytes = 64;
// How long apart a launch tries a socket that is not there yet (a running
// copy still opening it) or whose queue is full (a copy that does not accept).
constexpr auto kRetryPause = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(), at least 0.
int left_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Sleeps kRetryPause, or until `deadline` if that comes first; false when the
// deadline has passed.
bool pause_before_retry(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) return false;
  std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, deadline - now));
  return Clock::now() < deadline;
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

socklen_t abstract_address(const std::string& name, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // A leading NUL puts the name in the abstract namespace: no file, gone
  // with the process.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// What one try at the running copy's socket gave: an answer, nobody there,
// a queue that is full, a stranger, or silence until the deadline.
enum class Reach { reopened, refused, nobody, busy, foreign, silent };

bool peer_is_us(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// Sends `request` and waits, until `deadline`, for the answer.
Reach ask(int fd, const std::string& request, Clock::time_point deadline) {
  pollfd writable{fd, POLLOUT, 0};
  if (::poll(&writable, 1, left_ms(deadline)) <= 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    return Reach::silent;
  }
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, left_ms(deadline)) <= 0) return Reach::silent;
  char answer[16] = {};
  if (::recv(fd, answer, sizeof(answer) - 1, 0) <= 0) return Reach::silent;
  if (std::strcmp(answer, kDone) == 0) return Reach::reopened;
  if (std::strcmp(answer, kRefused) == 0) return Reach::refused;
  return Reach::silent;
}

// One try. The socket never blocks: a copy that has stopped accepting
// (stopped, or hung) fills its queue, and a blocking connect to it would
// wait for ever.
Reach reach_running(const sockaddr_un& address, socklen_t length, const std::string& request,
                    Clock::time_point deadline) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Reach::nobody;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return errno == EAGAIN ? Reach::busy : Reach::nobody;
  }
  return peer_is_us(fd.get()) ? ask(fd.get(), request, deadline) : Reach::foreign;
}

// Whether the process that sent a request is still waiting for its answer:
// one that gave up has closed its end, and its request is not carried out.
bool sender_waits(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

std::string instance_socket_name(uid_t uid, const std::filesystem::path& data_folder) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::weakly_canonical(data_folder, ec);
  if (ec) absolute = std::filesystem::absolute(data_folder, ec).lexically_normal();
  return fmt::format("harlowmere-{}-{:016x}", uid, fnv1a(absolute.string()));
}

namespace {

// What a launch does after a running copy of ours took its request.
InstanceClaim::Outcome answered(Reach reach) {
  switch (reach) {
    case Reach::reopened:
      return InstanceClaim::Outcome::reopened_other;
    case Reach::refused:
      return InstanceClaim::Outcome::refused;
    default:
      return InstanceClaim::Outcome::unanswered;
  }
}

std::string held_by_other_text(const std::filesystem::path& data_folder,
                               const std::optional<LockHolder>& holder) {
  const std::string who =
      holder ? fmt::format("another program, {} (process {}),",
                           holder->program.empty() ? "unnamed" : holder->program, holder->pid)
             : std::string("another program");
  return fmt::format(
      "Harlowmere Local does not start: {} holds the lock of its data folder {} (the file "
      "instance.lock in it), and no copy of Harlowmere Local runs there; quit that program, or "
      "choose another data folder with HARLOWMERE_DATA_DIR, then start Harlowmere Local again.",
      who, data_folder.string());
}

}  // namespace

namespace {

// Where a launch reaches the running copy, and what it asks of it.
struct Reaching {
  sockaddr_un address;
  socklen_t length;
  std::string request;
  Clock::time_point deadline;
};

// The folder's lock when it can be had now (its holder has ended).
std::optional<DataFolderLock> free_lock(const std::filesystem::path& data_folder) {
  auto lock = DataFolderLock::try_lock(data_folder);
  if (lock.outcome() == DataFolderLock::Outcome::held) return lock;
  return std::nullopt;
}

// The lock is taken: reaches the copy of ours that holds it, or tells who
// else does, into `claim`. A holder that ends meanwhile leaves the lock to
// this launch, which it gives.
std::optional<DataFolderLock> look_at_holder(InstanceClaim& claim,
                                             const std::filesystem::path& data_folder,
                                             const Reaching& to) {
  using Outcome = InstanceClaim::Outcome;
  // A copy of ours holds its lock from before it opens its socket until
  // after it closes it; any other holder is not one to reach.
  const auto holder = lock_holder(data_folder);
  if (holder && !holder->ours) {
    claim.outcome = Outcome::held_by_other;
    claim.problem = held_by_other_text(data_folder, *holder);
    return std::nullopt;
  }
  if (!holder) {
    if (auto lock = free_lock(data_folder)) return lock;
  }
  // A copy of ours runs on this folder; it may still be opening its socket,
  // or be too busy to take another connection yet, or be ending.
  claim.outcome = Outcome::unanswered;
  bool anyone = false;
  do {
    const Reach reach = reach_running(to.address, to.length, to.request, to.deadline);
    if (reach == Reach::busy) anyone = true;
    if (reach == Reach::nobody || reach == Reach::busy) {
      if (auto lock = free_lock(data_folder)) return lock;
      continue;
    }
    anyone = true;
    // Whatever holds the name while our lock is taken is no way in.
    if (reach == Reach::foreign) return std::nullopt;
    // A copy that hung up without an answer may be quitting: its lock goes
    // a moment after its socket.
    if (reach == Reach::silent) {
      if (auto lock = free_lock(data_folder)) return lock;
      continue;
    }
    claim.outcome = answered(reach);
    return std::nullopt;
  } while (pause_before_retry(to.deadline));
  // A copy of ours opens its socket a moment after it takes the lock: a
  // lock held all this while with nobody on the socket is someone else's.
  if (anyone) return std::nullopt;
  if (auto lock = free_lock(data_folder)) return lock;
  if (auto later = lock_holder(data_folder); !later || !later->ours) {
    claim.outcome = Outcome::held_by_other;
    claim.problem = held_by_other_text(data_folder, later);
  }
  return std::nullopt;
}

}  // namespace

InstanceClaim InstanceClaim::claim(const std::filesystem::path& data_folder,
                                   std::function<void()> on_reopen, const std::string& action,
                                   ActionHandler on_action, std::chrono::milliseconds bound) {
  Reaching to{.address = {},
              .length = 0,
              .request = action.empty() ? kReopen : std::string(kAction) + action + "\n",
              .deadline = Clock::now() + bound};
  to.length = abstract_address(instance_socket_name(::getuid(), data_folder), to.address);
  InstanceClaim claim;
  auto lock = DataFolderLock::try_lock(data_folder);
  // The socket's name may be taken by anyone, so it alone never decides
  // that we are the only copy on the folder.
  if (lock.outcome() == DataFolderLock::Outcome::unavailable) {
    claim.outcome = Outcome::folder_unusable;
    claim.problem = lock.problem();
    return claim;
  }
  if (lock.outcome() == DataFolderLock::Outcome::taken) {
    auto freed = look_at_holder(claim, data_folder, to);
    if (!freed) return claim;
    claim = InstanceClaim{};
    claim.lock = std::make_unique<DataFolderLock>(std::move(*freed));
  } else {
    claim.lock = std::make_unique<DataFolderLock>(std::move(lock));
  }
  claim.serve_later_launches(data_folder, std::move(on_reopen), std::move(on_action), to.request,
                             to.deadline);
  return claim;
}

void InstanceClaim::serve_later_launches(const std::filesystem::path& data_folder,
                                         std::function<void()> on_reopen, ActionHandler on_action,
                                         const std::string& request,
                                         std::chrono::steady_clock::time_point deadline) {
  sockaddr_un address;
  const socklen_t length = abstract_address(instance_socket_name(::getuid(), data_folder), address);
  // Two launches at once: the one that loses the bind reaches the winner.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Reach reach = reach_running(address, length, request, deadline);
    switch (reach) {
      case Reach::reopened:
      case Reach::refused:
      case Reach::silent:
        outcome = answered(reach);
        return;
      case Reach::foreign:
      case Reach::busy:  // we hold the folder: whoever does not accept is not ours
        std::fprintf(stderr,
                     "Another program holds Harlowmere Local's instance socket; a second "
                     "launch will not bring this one to the front.\n");
        return;
      case Reach::nobody:
        break;
    }
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) break;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::listen(fd.get(), 8) == 0) {
      base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
      if (!wake.valid()) break;
      outcome = Outcome::first;
      listener.reset(new ReopenListener(std::move(fd), std::move(wake), std::move(on_reopen),
                                        std::move(on_action)));
      return;
    }
    const bool taken = errno == EADDRINUSE;
    fd.reset();
    if (!taken || !pause_before_retry(deadline)) break;
  }
  std::fprintf(stderr, "Harlowmere Local could not open its instance socket; it runs on alone.\n");
}

ReopenListener::ReopenListener(base::UniqueFd listener, base::UniqueFd wake_fd,
                               std::function<void()> on_reopen, ActionHandler on_action)
    : listener_(std::move(listener)),
      wake_fd_(std::move(wake_fd)),
      on_reopen_(std::move(on_reopen)),
      on_action_(std::move(on_action)) {
  thread_ = std::thread([this] { loop(); });
}

ReopenListener::~ReopenListener() { stop(); }

void ReopenListener::stop() {
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof(one));
  thread_.join();
  listener_.reset();
  wake_fd_.reset();
}

void ReopenListener::loop() {
  while (auto accepted = platform::accept_or_wake(listener_.get(), wake_fd_.get())) {
    base::UniqueFd fd = std::move(*accepted);
    // Only a process of the same user may bring our windows up; a stranger
    // is hung up on without a word.
    if (peer_is_us(fd.get())) {
      pollfd p{fd.get(), POLLIN, 0};
      char request[kRequestBytes] = {};
      if (::poll(&p, 1, 2000) > 0 && ::recv(fd.get(), request, sizeof(request) - 1, 0) > 0 &&
          sender_waits(fd.get())) {
        const std::string reply = answer(request);
        if (!reply.empty()) (void)::send(fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
  }
}

std::string ReopenListener::answer(const std::string& request) {
  if (request == kReopen) {
    on_reopen_();
    return kDone;
  }
  if (request.starts_with(kAction) && request.ends_with('\n')) {
    const std::string name = request.substr(kAction.size(), request.size() - kAction.size() - 1);
    return on_action_ && on_action_(name) ? kDone : kRefused;
  }
  return {};
}

}  // namespace harlowmere::app
