#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/permissions.h"

namespace harlowmere::platform {

// A page's channel, given to a command as an argument value; bytes sent to it
// reach the page's onmessage in order.
struct ChannelRef {
  std::string window;
  std::uint64_t id = 0;
  bool operator==(const ChannelRef&) const = default;
};

// A command's answer: a JSON value (null for none), or a sentence that the
// page's call rejects with.
using IpcAnswer = base::Result<nlohmann::json>;

// One call of a command from a page. Copies share one answer: the first
// answer() wins and later ones are dropped. When the last copy goes without an
// answer, the page is told the command ended without one, so no page waits
// for ever.
class IpcCall {
 public:
  using Deliver = std::function<void(IpcAnswer)>;

  // `caller` tells callers apart for the dispatcher's turns: the window's
  // label when empty; a test client playing a window is a caller of its own.
  // `wanted` says whether the caller still waits for the answer (none: it
  // always does); the calls of one caller share its answer.
  IpcCall(std::string command, nlohmann::json args, std::string window, Deliver deliver,
          std::string caller = {}, std::function<bool()> wanted = {});

  const std::string& command() const { return command_; }
  // The arguments object as the page passed it (checked to be an object
  // before a handler sees it).
  const nlohmann::json& args() const { return args_; }
  // The label of the calling window.
  const std::string& window() const { return window_; }
  const std::string& caller() const { return caller_; }
  // Whether the caller still waits for the answer; a call nobody waits for
  // is not run. Any thread; takes no lock of the router's.
  bool wanted() const { return !wanted_ || wanted_(); }

  // Thread-safe; may be called from any thread.
  void answer(IpcAnswer answer) const;
  bool answered() const;

 private:
  struct Reply;
  std::string command_;
  nlohmann::json args_;
  std::string window_;
  std::string caller_;
  std::function<bool()> wanted_;
  std::shared_ptr<Reply> reply_;
};

// The application's command dispatcher: false when the name is none of its
// commands (then it has done nothing and the shell answers). Otherwise it
// answers the call, now or later from another thread.
using InvokeHandler = std::function<bool(const IpcCall&)>;

// The window shell's own sentences.
std::string no_command_text(const std::string& name);
std::string not_permitted_text(const std::string& label, const std::string& name);
std::string arguments_not_object_text(const std::string& name);
std::string cancelled_text(const std::string& name);

// Where every page's call goes: the permission check, then the dispatcher
// thread, which calls the application's InvokeHandler one call at a time. The
// same router serves every window shell (GTK and headless) and the control
// socket, so the rules are the same on every road. Callers take turns: each
// caller's calls run in the order it made them, one call of each caller that
// waits before a second of any, so a caller with a long queue delays another
// by one call at most. The calls of a caller that no longer waits (see
// IpcCall::wanted) are dropped unrun when its turn comes.
class IpcRouter {
 public:
  IpcRouter(std::shared_ptr<const PermissionSet> permissions, InvokeHandler handler);
  // Stops the dispatcher thread (see stop()).
  ~IpcRouter();
  IpcRouter(const IpcRouter&) = delete;
  IpcRouter& operator=(const IpcRouter&) = delete;

  // Any thread. Refused calls (unknown command, a window without the
  // command's permission, arguments that are not an object) are answered at
  // once on the caller's thread; the others are queued for the dispatcher
  // thread, which never is the main thread.
  void submit(IpcCall call);

  // Lets the running command finish, answers the queued calls with the
  // cancelled sentence, joins the dispatcher thread; later calls are answered
  // the same way. Must not be called from the dispatcher thread.
  void stop();

 private:
  void loop();
  // Takes every queued call of `caller` out of the turns and lets them go.
  void drop_calls_of(const std::string& caller);

  std::shared_ptr<const PermissionSet> permissions_;
  InvokeHandler handler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Each waiting caller's calls, and the callers in the order of their turns.
  std::map<std::string, std::deque<IpcCall>> queues_;
  std::deque<std::string> turns_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace harlowmere::platform
