/*
 * Carries answers and channel messages from the core to the page. A Responder passes its one
 * result to a settle function, which reply_responder makes post a reply. A SequencedChannel wraps
 * each payload with its id and a running number. Channels from one factory share its PageLife:
 * once that has ended they post nothing more, not even their end message.
 */
#include "lib/bridge.h"

#include <algorithm>

namespace tolvanrik {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // Overwriting would lose the only way to answer the call held so far, so that call is rejected
    // first.
    if (settle_) settle_(false, Json("The command ended without an answer"));
    settle_ = std::move(other.settle_);
    // A moved-from std::function may still hold its target; clearing it keeps the other responder
    // from settling the same call again.
    other.settle_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (settle_) settle_(false, Json("The command ended without an answer"));
}

void Responder::resolve(Json value) {
  // The function is taken out before it runs, so a second resolve or reject, or the destructor,
  // finds nothing left to settle.
  auto settle = std::move(settle_);
  settle_ = nullptr;
  if (settle) settle(true, std::move(value));
}

void Responder::reject(Json value) {
  auto settle = std::move(settle_);
  settle_ = nullptr;
  if (settle) settle(false, std::move(value));
}

void PageLife::end() {
  std::vector<std::pair<const void*, std::function<void()>>> endings;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    // The endings leave the list under the lock but run after it, so one that calls back into this
    // object, for example forget(), doesn't block on the mutex its own thread holds.
    endings.swap(endings_);
  }
  for (auto& [channel, ending] : endings) ending();
}

bool PageLife::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void PageLife::add_ending(const void* channel, std::function<void()> ending) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      endings_.emplace_back(channel, std::move(ending));
      return;
    }
  }
  ending();
}

void PageLife::forget(const void* channel) {
  std::function<void()> dropped;  // destroyed after the lock: it may hold the last reference to anything
  std::lock_guard lock(mutex_);
  auto found = std::find_if(endings_.begin(), endings_.end(),
                            [&](const auto& entry) { return entry.first == channel; });
  if (found == endings_.end()) return;
  dropped = std::move(found->second);
  endings_.erase(found);
}

void SequencedChannel::on_page_gone(std::function<void()> ending) {
  if (life_) life_->add_ending(this, std::move(ending));
}

bool SequencedChannel::send_bytes(std::string_view bytes) { return send("bytes", base64_encode(bytes)); }

bool SequencedChannel::send_json(const Json& value) { return send("json", value); }

SequencedChannel::~SequencedChannel() {
  // The address is the key of the entry, and a later channel could be allocated at the same one,
  // so the entry must go before this object does.
  if (life_) life_->forget(this);
  send("end", true);
}

bool SequencedChannel::send(const char* key, Json payload) {
  // A page that has gone made this channel; a new page could take its number.
  if (life_ && life_->ended()) return false;
  // Held over post_ as well: with two senders, number 5 could otherwise be posted before number 4.
  std::lock_guard lock(mutex_);
  Json message = {{"channel", id_}, {"seq", next_seq_}, {key, std::move(payload)}};
  // The number is used up even when post_ then returns false.
  ++next_seq_;
  return post_(std::move(message));
}

Responder reply_responder(std::uint64_t id, PostToPage post) {
  return Responder([id, post = std::move(post)](bool ok, Json value) {
    Json message = {{"reply", id}, {"ok", ok}};
    // A reply carries one of the two keys, matching its "ok" flag.
    message[ok ? "value" : "error"] = std::move(value);
    post(std::move(message));
  });
}

ChannelFactory sequenced_channels(PostToPage post, std::shared_ptr<PageLife> life) {
  return [post = std::move(post), life = std::move(life)](std::uint64_t id) -> std::shared_ptr<Channel> {
    return std::make_shared<SequencedChannel>(id, post, life);
  };
}

}  // namespace tolvanrik
