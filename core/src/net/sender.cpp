/*
 * Starts many writers at once by grouping them by their runtime shard. Each other shard gets one
 * posted task that starts all of its writers inside one send batch. The caller's own shard is
 * handled last, on the calling thread.
 */
#include "net/sender.h"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/runtime.h"
#include "net/send_batch.h"

namespace harlowmere::core {

void flush_senders(std::vector<std::shared_ptr<Sender>>& senders) {
  struct Group {
    boost::asio::io_context* shard;
    std::vector<std::shared_ptr<Sender>> senders;
  };
  std::vector<Group> groups;
  for (auto& sender : senders) {
    boost::asio::io_context* shard = sender->shard();
    if (!shard) {
      // With no shard to group by, the writer is started alone through its own flush.
      sender->flush();
      continue;
    }
    auto group = std::find_if(groups.begin(), groups.end(),
                              [shard](const Group& g) { return g.shard == shard; });
    if (group == groups.end()) group = groups.insert(groups.end(), Group{shard, {}});
    group->senders.push_back(std::move(sender));
  }
  senders.clear();
  boost::asio::io_context* here = current_shard();
  Group* own = nullptr;
  for (auto& group : groups) {
    if (group.shard == here) {
      own = &group;
      continue;
    }
    // The task owns its senders, so they live until it runs.
    boost::asio::post(*group.shard, [senders = std::move(group.senders)] {
      SendBatchScope batch(senders.size());
      for (const auto& sender : senders) sender->flush_here();
    });
  }
  if (own) {
    SendBatchScope batch(own->senders.size());
    for (const auto& sender : own->senders) sender->flush_here();
  }
}

}  // namespace harlowmere::core
