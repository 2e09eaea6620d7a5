#include "lib/channel_flow.h"

#include <algorithm>
#include <vector>

namespace tolvanrik {

namespace {

// How often a waiting producer looks at its give-up condition.
constexpr std::chrono::milliseconds kRecheck{10};

// Early figures of channels that never came (a call that failed before it
// read its channel) are forgotten past this many.
constexpr std::size_t kEarlyLimit = 256;

}  // namespace

void ChannelFlow::limit(std::uint64_t window) {
  {
    std::lock_guard lock(mutex_);
    window_ = std::min(window_, window);
  }
  room_.notify_all();
}

void ChannelFlow::sent(std::size_t count) {
  std::lock_guard lock(mutex_);
  sent_ += count;
}

void ChannelFlow::acknowledged(std::uint64_t total) {
  {
    std::lock_guard lock(mutex_);
    acknowledging_ = true;
    if (total <= acknowledged_) return;
    // Never past what was sent: a confused page must not buy unbounded room.
    acknowledged_ = std::min(total, sent_);
  }
  room_.notify_all();
}

void ChannelFlow::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  room_.notify_all();
}

bool ChannelFlow::has_room() const {
  std::lock_guard lock(mutex_);
  return has_room_locked();
}

bool ChannelFlow::wait_for_room(std::chrono::milliseconds at_most) {
  std::unique_lock lock(mutex_);
  return room_.wait_for(lock, at_most, [this] { return has_room_locked(); });
}

std::shared_ptr<ChannelFlow> ChannelFlows::add(std::uint64_t channel_id) {
  auto flow = std::make_shared<ChannelFlow>();
  std::lock_guard lock(mutex_);
  std::erase_if(flows_, [](const auto& entry) { return entry.second.expired(); });
  // A page that loaded anew numbers its channels from 1 again: the older
  // producer under the same id must not wait for acknowledgements meant for
  // the newer one.
  if (auto older = flows_[channel_id].lock()) older->release();
  flows_[channel_id] = flow;
  if (auto early = early_.find(channel_id); early != early_.end()) {
    flow->acknowledged(early->second);
    early_.erase(early);
  }
  return flow;
}

void ChannelFlows::acknowledge(std::uint64_t channel_id, std::uint64_t total) {
  std::shared_ptr<ChannelFlow> flow;
  {
    std::lock_guard lock(mutex_);
    auto found = flows_.find(channel_id);
    // A channel that has ended takes no more figures.
    if (found != flows_.end()) flow = found->second.lock();
    if (found != flows_.end() && !flow) return;
    if (!flow) {
      if (early_.size() >= kEarlyLimit) early_.clear();
      std::uint64_t& early = early_[channel_id];
      early = std::max(early, total);
      return;
    }
  }
  flow->acknowledged(total);
}

void ChannelFlows::release_all() {
  std::vector<std::shared_ptr<ChannelFlow>> released;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, weak] : flows_)
      if (auto flow = weak.lock()) released.push_back(std::move(flow));
    flows_.clear();
    early_.clear();
  }
  for (auto& flow : released) flow->release();
}

bool FlowControlledChannel::send_bytes(std::string_view bytes) {
  flow_->sent(bytes.size());
  return inner_->send_bytes(bytes);
}

ChannelFactory flow_controlled_channels(ChannelFactory inner, std::shared_ptr<ChannelFlows> flows) {
  return [inner = std::move(inner), flows = std::move(flows)](std::uint64_t id) -> std::shared_ptr<Channel> {
    std::shared_ptr<Channel> channel = inner(id);
    if (!channel) return channel;
    return std::make_shared<FlowControlledChannel>(std::move(channel), flows->add(id));
  };
}

void wait_for_page(Channel& channel, const std::function<bool()>& give_up) {
  ChannelFlow* flow = channel.flow();
  if (!flow) return;
  while (!flow->wait_for_room(kRecheck) && !give_up()) {
  }
}

asio::awaitable<void> page_caught_up(Channel& channel, std::function<bool()> give_up) {
  ChannelFlow* flow = channel.flow();
  if (!flow || flow->has_room()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polled: the producer's thread is the runtime's, which must not block.
  while (!flow->has_room() && !give_up()) {
    timer.expires_after(kRecheck);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tolvanrik
