// What the dispatcher needs from the command bridge, without any GTK: a
// responder per call, channels back to the page and global events. The
// platform layer supplies a function that posts one message to the page.
//
// Messages from the core to the page, each one JSON object:
//   {"reply": <call id>, "ok": true,  "value": <result>}
//   {"reply": <call id>, "ok": false, "error": <rejection value>}
//   {"channel": <n>, "seq": <k>, "bytes": "<standard Base64>"}
//   {"channel": <n>, "seq": <k>, "json": <value>}
//   {"channel": <n>, "seq": <k>, "end": true}   the last one: the page releases the channel
//   {"event": "<name>", "payload": <value>}
// Channel messages carry a sequence number from 0 upwards; the page's bridge
// script hands them to the handler in that order, exactly once each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/text.h"

namespace tolvanrik {

class ChannelFlow;

// Every JSON value that travels to the page keeps the key order it was built
// with (profiles and progress messages have a documented order).
using Json = nlohmann::ordered_json;

// Posts one message to the page. Callable from any thread; false when the
// page can no longer be reached (its webview is gone).
using PostToPage = std::function<bool(Json message)>;

// Settles one page promise. Used exactly once; a responder dropped unused
// rejects, so that no promise is left pending forever.
class Responder {
 public:
  using Settle = std::function<void(bool ok, Json value)>;

  Responder() = default;
  explicit Responder(Settle settle) : settle_(std::move(settle)) {}
  Responder(Responder&& other) noexcept : settle_(std::move(other.settle_)) { other.settle_ = nullptr; }
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(Json value);
  void reject(Json value);
  bool used() const { return !settle_; }

 private:
  Settle settle_;
};

// A channel the page created; the core sends ordered messages on it.
class Channel {
 public:
  virtual ~Channel() = default;
  // Raw bytes (terminal and command output). False when the page is gone.
  virtual bool send_bytes(std::string_view bytes) = 0;
  // A JSON value (transfer progress). False when the page is gone.
  virtual bool send_json(const Json& value) = 0;
  // The page's acknowledgements of the bytes, when it gives any.
  virtual ChannelFlow* flow() { return nullptr; }
  // `ending` runs once when the page that made the channel goes away (at
  // once if it already has), so that what feeds the channel (a stream, a
  // terminal) ends rather than run on for nobody. It may run on any thread,
  // also while the channel is being released, so it must not block or use
  // the channel.
  virtual void on_page_gone(std::function<void()> ending) { (void)ending; }
};

// One load of the page. When it ends (the page reloads, its view closes)
// the channels made during it stop posting and their endings run.
class PageLife {
 public:
  PageLife() = default;
  PageLife(const PageLife&) = delete;
  PageLife& operator=(const PageLife&) = delete;

  // Runs every registered ending once; later registrations run at once.
  void end();
  bool ended() const;

  void add_ending(const void* channel, std::function<void()> ending);
  void forget(const void* channel);

 private:
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::vector<std::pair<const void*, std::function<void()>>> endings_;
};

// Numbers each message in the order of the send calls and posts it.
class SequencedChannel final : public Channel {
 public:
  SequencedChannel(std::uint64_t id, PostToPage post, std::shared_ptr<PageLife> life = nullptr)
      : id_(id), post_(std::move(post)), life_(std::move(life)) {}
  // Tells the page that nothing follows, so it can release its side.
  ~SequencedChannel() override;

  bool send_bytes(std::string_view bytes) override;
  bool send_json(const Json& value) override;
  void on_page_gone(std::function<void()> ending) override;
  std::uint64_t id() const { return id_; }

 private:
  bool send(const char* key, Json payload);

  const std::uint64_t id_;
  PostToPage post_;
  std::shared_ptr<PageLife> life_;  // null: the page is never said to go
  std::mutex mutex_;                // keeps numbering and posting in one order
  std::uint64_t next_seq_ = 0;
};

using ChannelFactory = std::function<std::shared_ptr<Channel>(std::uint64_t id)>;

// Sends a global event ("term-exit") to every window.
using EmitEvent = std::function<void(const std::string& name, const Json& payload)>;

// One call from the page, as the bridge hands it to the dispatcher.
struct Invocation {
  std::string command;
  Json args;  // an object with camelCase keys
  Responder responder;
  ChannelFactory make_channel;  // channels bound to the calling webview
};

// Builds a responder that answers call `id` with a reply message.
Responder reply_responder(std::uint64_t id, PostToPage post);
// A channel factory whose channels post through `post` and end with `life`.
ChannelFactory sequenced_channels(PostToPage post, std::shared_ptr<PageLife> life = nullptr);

}  // namespace tolvanrik
