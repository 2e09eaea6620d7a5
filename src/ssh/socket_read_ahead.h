// Large reads for the session socket. libssh 0.10 reads its socket 4 KiB at
// a time with a poll before each read, so a download at a few hundred MB/s
// costs two system calls per 4 KiB: half of the session thread's time. The
// core links libssh's recv and poll through the wrappers in the .cc file; a
// session's thread attaches its socket here, and those calls are then served
// from one read of up to 256 KiB. Every other descriptor, and every other
// thread, goes straight through.
#pragma once

namespace tolvanrik {

class SocketReadAhead {
 public:
  // The calling thread's socket, until the object is destroyed (on the same
  // thread, before the socket is closed).
  explicit SocketReadAhead(int socket);
  ~SocketReadAhead();
  SocketReadAhead(const SocketReadAhead&) = delete;
  SocketReadAhead& operator=(const SocketReadAhead&) = delete;
};

}  // namespace tolvanrik
