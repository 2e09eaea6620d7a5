// Owning handles for libssh objects: each is released by its destructor.
#pragma once

#include <memory>

#include <libssh/libssh.h>

namespace tolvanrik {

// unique_ptr skips its deleter for a null pointer, so an empty handle frees nothing.
struct SessionDeleter {
  void operator()(ssh_session session) const { ssh_free(session); }
};
// Freeing a channel reaches into its session, so a ChannelPtr has to go before the SessionPtr it
// was opened on.
struct ChannelDeleter {
  void operator()(ssh_channel channel) const { ssh_channel_free(channel); }
};
struct KeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
struct EventDeleter {
  void operator()(ssh_event event) const { ssh_event_free(event); }
};

using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelDeleter>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;
using EventPtr = std::unique_ptr<ssh_event_struct, EventDeleter>;

}  // namespace tolvanrik
