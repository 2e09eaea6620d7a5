// Output that has arrived already leaves as one message: a flood comes in
// pieces of a few KiB, and each message costs the page a script, a decoding
// and a handler call of its own.
#pragma once

#include <cstddef>
#include <optional>

#include "ssh/channel_inbox.h"

namespace tolvanrik {

// Appends to `event` (data of one stream) the data of the same stream that
// is queued behind it in `source` (a channel or its inbox: anything with
// try_next), until it holds `at_most` bytes or more; answers the first other
// event met, to handle next.
template <typename Source>
std::optional<ChannelEvent> gather_queued_data(Source& source, ChannelEvent& event, std::size_t at_most) {
  while (event.bytes.size() < at_most) {
    std::optional<ChannelEvent> next = source.try_next();
    if (!next) return std::nullopt;
    if (next->kind != event.kind) return next;
    event.bytes += next->bytes;
  }
  return std::nullopt;
}

}  // namespace tolvanrik
