#include "lib/bridge.h"

namespace tolvanrik {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (settle_) settle_(false, Json("The command ended without an answer"));
    settle_ = std::move(other.settle_);
    other.settle_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (settle_) settle_(false, Json("The command ended without an answer"));
}

void Responder::resolve(Json value) {
  auto settle = std::move(settle_);
  settle_ = nullptr;
  if (settle) settle(true, std::move(value));
}

void Responder::reject(Json value) {
  auto settle = std::move(settle_);
  settle_ = nullptr;
  if (settle) settle(false, std::move(value));
}

bool SequencedChannel::send_bytes(std::string_view bytes) { return send("bytes", base64_encode(bytes)); }

bool SequencedChannel::send_json(const Json& value) { return send("json", value); }

SequencedChannel::~SequencedChannel() { send("end", true); }

bool SequencedChannel::send(const char* key, Json payload) {
  std::lock_guard lock(mutex_);
  Json message = {{"channel", id_}, {"seq", next_seq_}, {key, std::move(payload)}};
  ++next_seq_;
  return post_(std::move(message));
}

Responder reply_responder(std::uint64_t id, PostToPage post) {
  return Responder([id, post = std::move(post)](bool ok, Json value) {
    Json message = {{"reply", id}, {"ok", ok}};
    message[ok ? "value" : "error"] = std::move(value);
    post(std::move(message));
  });
}

ChannelFactory sequenced_channels(PostToPage post) {
  return [post = std::move(post)](std::uint64_t id) -> std::shared_ptr<Channel> {
    return std::make_shared<SequencedChannel>(id, post);
  };
}

}  // namespace tolvanrik
