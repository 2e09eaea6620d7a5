#include "ssh/socket_read_ahead.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/unique_fd.h"

namespace tolvanrik {
namespace {

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    ours = UniqueFd(fds[0]);
    theirs = UniqueFd(fds[1]);
  }
  UniqueFd ours, theirs;
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  return bytes;
}

bool readable(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN);
}

// Reads as libssh does: a poll, then at most 4 KiB.
std::string read_in_small_pieces(int fd) {
  std::string got;
  char piece[4096];
  while (readable(fd)) {
    const ssize_t count = recv(fd, piece, sizeof piece, 0);
    if (count <= 0) break;
    got.append(piece, static_cast<std::size_t>(count));
  }
  return got;
}

TEST(SocketReadAhead, SmallReadsGetTheBytesInOrderAndPollSeesWhatIsBuffered) {
  SocketPair pair;
  const std::string sent = pattern(100000);
  ASSERT_EQ(write(pair.theirs.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  const SocketReadAhead read_ahead(pair.ours.get());
  char first[10];
  ASSERT_EQ(recv(pair.ours.get(), first, sizeof first, 0), 10);
  // The kernel has handed everything over; the rest is ours to give.
  char probe;
  ASSERT_EQ(::recv(pair.ours.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT), -1);
  EXPECT_TRUE(readable(pair.ours.get()));
  EXPECT_EQ(std::string(first, 10) + read_in_small_pieces(pair.ours.get()), sent);
  EXPECT_FALSE(readable(pair.ours.get()));

  // Data that comes later, and then the end, arrive as without the read-ahead.
  ASSERT_EQ(write(pair.theirs.get(), "later", 5), 5);
  EXPECT_EQ(read_in_small_pieces(pair.ours.get()), "later");
  pair.theirs.reset();
  char rest[8];
  EXPECT_EQ(recv(pair.ours.get(), rest, sizeof rest, 0), 0);
}

TEST(SocketReadAhead, OtherThreadsAndOtherSocketsGoStraightThrough) {
  SocketPair attached, other;
  const SocketReadAhead read_ahead(attached.ours.get());
  ASSERT_EQ(write(other.theirs.get(), "abcdef", 6), 6);
  char two[2];
  ASSERT_EQ(recv(other.ours.get(), two, sizeof two, 0), 2);
  char rest[8];
  EXPECT_EQ(::recv(other.ours.get(), rest, sizeof rest, MSG_DONTWAIT), 4);

  ASSERT_EQ(write(attached.theirs.get(), "abcdef", 6), 6);
  std::thread([&] {
    char one[1];
    ASSERT_EQ(recv(attached.ours.get(), one, sizeof one, 0), 1);
  }).join();
  // The other thread took one byte from the kernel, not the whole lot.
  EXPECT_EQ(read_in_small_pieces(attached.ours.get()), "bcdef");
}

}  // namespace
}  // namespace tolvanrik
