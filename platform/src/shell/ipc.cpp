/*
 * Routes each page's command call to the application's handler. submit answers refusals at once on
 * the submitting thread: a failed permission check, or arguments that are not an object. Other
 * calls go into a per-caller queue. The dispatcher thread started in the constructor serves
 * callers in round-robin turns, one call per turn. IpcCall copies share one Reply, whose
 * mutex-guarded done flag lets only the first answer through. Its destructor sends a failure if no
 * copy answered. stop sets stopping_, cancels what is queued outside the lock, then joins the
 * thread.
 */
#include "shell/ipc.h"

#include <algorithm>
#include <utility>

namespace harlowmere::platform {

std::string no_command_text(const std::string& name) {
  return "Harlowmere Local has no command \"" + name + "\".";
}

std::string not_permitted_text(const std::string& label, const std::string& name) {
  return "The " + label + " window may not use the command \"" + name + "\".";
}

std::string arguments_not_object_text(const std::string& name) {
  return "The command \"" + name + "\" needs its arguments as an object.";
}

std::string cancelled_text(const std::string& name) {
  return "The command \"" + name + "\" was cancelled because Harlowmere Local is quitting.";
}

struct IpcCall::Reply {
  Reply(std::string command, Deliver deliver)
      : command(std::move(command)), deliver(std::move(deliver)) {}
  // Runs when the last IpcCall copy sharing this Reply goes; if answer() never ran, the page still
  // gets a failure rather than waiting.
  ~Reply() {
    if (!done && deliver) {
      deliver(IpcAnswer::failure("The command \"" + command + "\" ended without an answer."));
    }
  }
  std::string command;
  std::mutex mutex;
  bool done = false;
  Deliver deliver;
};

// caller_ reads window_, and reply_ reads command_, after they were moved in; the header's member
// order initializes those first.
IpcCall::IpcCall(std::string command, nlohmann::json args, std::string window, Deliver deliver,
                 std::string caller, std::function<bool()> wanted)
    : command_(std::move(command)),
      args_(std::move(args)),
      window_(std::move(window)),
      caller_(caller.empty() ? window_ : std::move(caller)),
      wanted_(std::move(wanted)),
      reply_(std::make_shared<Reply>(command_, std::move(deliver))) {}

void IpcCall::answer(IpcAnswer answer) const {
  Deliver deliver;
  {
    std::lock_guard lock(reply_->mutex);
    if (reply_->done) return;
    reply_->done = true;
    // Moving deliver out under the lock makes this thread the only caller of it; any later
    // answer() returns at done.
    deliver = std::move(reply_->deliver);
  }
  // Delivered outside the lock: the deliverer may write to a socket or post
  // to the main thread.
  if (deliver) deliver(std::move(answer));
}

bool IpcCall::answered() const {
  std::lock_guard lock(reply_->mutex);
  return reply_->done;
}

IpcRouter::IpcRouter(std::shared_ptr<const PermissionSet> permissions, InvokeHandler handler)
    : permissions_(std::move(permissions)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { loop(); });
}

IpcRouter::~IpcRouter() { stop(); }

void IpcRouter::submit(IpcCall call) {
  // check_command's failure sentence becomes the answer unchanged.
  if (auto allowed = permissions_->check_command(call.window(), call.command()); !allowed) {
    call.answer(IpcAnswer::failure(allowed.error()));
    return;
  }
  if (!call.args().is_object()) {
    call.answer(IpcAnswer::failure(arguments_not_object_text(call.command())));
    return;
  }
  // Dropped unanswered here, so the Reply's destructor tells the page the command ended without an
  // answer.
  if (!call.wanted()) return;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      auto& queue = queues_[call.caller()];
      // turns_ lists a caller only while its queue is non-empty, so each waiting caller appears in
      // it once.
      if (queue.empty()) turns_.push_back(call.caller());
      queue.push_back(std::move(call));
      wake_.notify_one();
      return;
    }
  }
  // Reached only once stopping_ is set; answered outside the lock, like every delivery.
  call.answer(IpcAnswer::failure(cancelled_text(call.command())));
}

void IpcRouter::stop() {
  std::map<std::string, std::deque<IpcCall>> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taking the queues out under the lock lets the cancellations be delivered without mutex_
    // held.
    left.swap(queues_);
    turns_.clear();
    wake_.notify_one();
  }
  for (auto& [caller, calls] : left) {
    for (auto& call : calls) call.answer(IpcAnswer::failure(cancelled_text(call.command())));
  }
  // The dispatcher checks stopping_ only between calls, so a running command finishes before the
  // join returns.
  if (thread_.joinable()) thread_.join();
}

void IpcRouter::drop_calls_of(const std::string& caller) {
  std::deque<IpcCall> dropped;
  {
    std::lock_guard lock(mutex_);
    auto queue = queues_.find(caller);
    if (queue == queues_.end()) return;
    dropped.swap(queue->second);
    queues_.erase(queue);
    // Removes the caller's single entry in turns_.
    turns_.erase(std::remove(turns_.begin(), turns_.end(), caller), turns_.end());
  }
  // Let go outside the lock: each tells its caller, which has gone, that it
  // ended without an answer.
}

void IpcRouter::loop() {
  for (;;) {
    std::optional<IpcCall> call;
    std::string caller;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !turns_.empty(); });
      // Stopping wins over queued calls, which stop() has already taken out and cancelled.
      if (stopping_) return;
      // The caller whose turn it is runs one call, then waits behind the
      // others if it has more.
      caller = std::move(turns_.front());
      turns_.pop_front();
      auto queue = queues_.find(caller);
      // The caller at the front of turns_ always has a non-empty queue. Example: turns [A,B], A
      // with two calls and B with one: A runs one, giving [B,A]. Then B runs and its queue goes,
      // giving [A]. Then A runs.
      call.emplace(std::move(queue->second.front()));
      queue->second.pop_front();
      if (queue->second.empty()) {
        queues_.erase(queue);
      } else {
        turns_.push_back(caller);
      }
    }
    // Asked outside the lock: the caller may look at its connection.
    if (!call->wanted()) {
      call.reset();
      drop_calls_of(caller);
      continue;
    }
    bool handled = false;
    try {
      // If the handler throws after answering, the later failure answer is ignored because done is
      // set.
      handled = handler_(*call);
    } catch (const std::exception& e) {
      call->answer(IpcAnswer::failure("The command \"" + call->command() +
                                      "\" failed unexpectedly: " + e.what()));
      continue;
    }
    // A handler that returns true but never answers still leaves the page a failure when the last
    // copy goes.
    if (!handled) call->answer(IpcAnswer::failure(no_command_text(call->command())));
  }
}

}  // namespace harlowmere::platform
