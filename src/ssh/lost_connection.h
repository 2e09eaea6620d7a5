// The texts that say a connection or one of its channels is gone. The page
// recognises a lost connection by matching the error text (LOST_CONNECTION
// in ui/src/session/ServerSession.js), so every such text is made here and a
// test holds each to that pattern.
#pragma once

#include <string>
#include <string_view>

namespace tolvanrik {

inline constexpr std::string_view kNotConnected = "Not connected";
inline constexpr std::string_view kClosedByThisApplication =
    "Disconnected: the connection was closed by this application";
inline constexpr std::string_view kKeepalivesUnanswered =
    "Disconnected: the server stopped answering keepalives";
inline constexpr std::string_view kChannelClosed = "the channel is closed";
inline constexpr std::string_view kSftpSessionClosed = "the SFTP session is closed";
inline constexpr std::string_view kSftpChannelClosedByServer = "the server closed the SFTP channel";

// The session ended under us; `why` is libssh's account of it.
inline std::string connection_closed_text(std::string_view why) {
  return "Disconnected: the connection was closed (" + std::string(why.empty() ? "no reason given" : why) +
         ")";
}

}  // namespace tolvanrik
