// Flow control of a channel's bytes towards the page. The page acknowledges
// how many bytes it has consumed; a producer waits while more than kWindow
// sent bytes are unacknowledged, so that a flood blocks the producer (the SSH
// channel or the pseudo terminal stops being read) and not the window. A
// page that never acknowledges is never waited for: the bound holds only
// from a channel's first acknowledgement on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <asio.hpp>

#include "lib/bridge.h"

namespace tolvanrik {

class ChannelFlow {
 public:
  static constexpr std::uint64_t kWindow = 1 << 20;

  // A smaller window for this channel's producer (never a larger one).
  void limit(std::uint64_t window);
  void sent(std::size_t count);
  // `total` is every byte the page has consumed so far; an older, smaller
  // figure changes nothing.
  void acknowledged(std::uint64_t total);
  // The page is gone or reloaded: nobody will acknowledge again.
  void release();
  bool has_room() const;
  // Blocks until there is room or `at_most` has passed; true when there is.
  bool wait_for_room(std::chrono::milliseconds at_most);

 private:
  bool has_room_locked() const { return released_ || !acknowledging_ || sent_ - acknowledged_ <= window_; }

  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::uint64_t window_ = kWindow;
  std::uint64_t sent_ = 0;
  std::uint64_t acknowledged_ = 0;
  bool acknowledging_ = false;
  bool released_ = false;
};

// The flows of one page's channels, by channel id. The page may acknowledge
// a channel before the call that carries it has made it (the call's work
// starts on another thread): such a figure waits here for its channel, so
// that the bound holds from the channel's first byte.
class ChannelFlows {
 public:
  ~ChannelFlows() { release_all(); }
  std::shared_ptr<ChannelFlow> add(std::uint64_t channel_id);
  void acknowledge(std::uint64_t channel_id, std::uint64_t total);
  // The page went away or loaded anew.
  void release_all();

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<ChannelFlow>> flows_;
  std::unordered_map<std::uint64_t, std::uint64_t> early_;
};

// A channel that counts the bytes it sends into its flow.
class FlowControlledChannel final : public Channel {
 public:
  FlowControlledChannel(std::shared_ptr<Channel> inner, std::shared_ptr<ChannelFlow> flow)
      : inner_(std::move(inner)), flow_(std::move(flow)) {}

  bool send_bytes(std::string_view bytes) override;
  bool send_json(const Json& value) override { return inner_->send_json(value); }
  ChannelFlow* flow() override { return flow_.get(); }
  void on_page_gone(std::function<void()> ending) override { inner_->on_page_gone(std::move(ending)); }

 private:
  std::shared_ptr<Channel> inner_;
  std::shared_ptr<ChannelFlow> flow_;
};

// Channels from `inner` whose flows are registered in `flows`.
ChannelFactory flow_controlled_channels(ChannelFactory inner, std::shared_ptr<ChannelFlows> flows);

// Blocks while the page is a window behind on `channel`, until `give_up()`.
void wait_for_page(Channel& channel, const std::function<bool()>& give_up);

// The same for a coroutine: resumes once there is room or `give_up()`.
asio::awaitable<void> page_caught_up(Channel& channel, std::function<bool()> give_up);

}  // namespace tolvanrik
