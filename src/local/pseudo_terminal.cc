/*
 * Opens a console pair and hands out duplicates of its master descriptor, one for a reader and one
 * for the input queue. A console also holds both ends of a pipe that carries no bytes: its readers
 * get a copy of the read end only, so destroying the console hangs the pipe up and wakes a reader
 * blocked in poll. A caller blocks in read() for the first bytes, then may gather what follows
 * with read_ready().
 */
#include "local/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace tolvanrik {

namespace {

AppError terminal_error(const char* what, int os_error) {
  return AppError::msg(std::string(what) + ": " + std::strerror(os_error));
}

// The copy shares the open file with the original, so O_NONBLOCK set through one descriptor holds
// for all of them.
Result<UniqueFd> duplicate(const UniqueFd& fd) {
  UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return terminal_error("Could not duplicate the pseudo terminal", errno);
  return copy;
}

Status set_size(int fd, TerminalSize size) {
  winsize window{};
  window.ws_row = size.rows;
  window.ws_col = size.cols;
  if (::ioctl(fd, TIOCSWINSZ, &window) < 0)
    return terminal_error("Could not resize the pseudo terminal", errno);
  return ok_status();
}

}  // namespace

Result<PseudoTerminal> PseudoTerminal::open(TerminalSize size) {
  PseudoTerminal terminal;
  terminal.master_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.master_) return terminal_error("Could not open a pseudo terminal", errno);
  if (::grantpt(terminal.master_.get()) < 0 || ::unlockpt(terminal.master_.get()) < 0)
    return terminal_error("Could not unlock the pseudo terminal", errno);
  char name[128];
  // ptsname_r returns its error number, so errno is not consulted here.
  if (int error = ::ptsname_r(terminal.master_.get(), name, sizeof name); error != 0)
    return terminal_error("Could not name the pseudo terminal", error);
  // Opens only after the grant and unlock above. As long as this process holds it, the reader gets
  // no EIO when the shell exits, hence release_child_side().
  terminal.child_side_ = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal.child_side_) return terminal_error("Could not open the pseudo terminal's child side", errno);
  TRY_STATUS(set_size(terminal.master_.get(), size));

  int notice[2];
  if (::pipe2(notice, O_CLOEXEC) < 0) return terminal_error("Could not open the pseudo terminal", errno);
  terminal.closed_watch_ = UniqueFd(notice[0]);
  terminal.closed_notifier_ = UniqueFd(notice[1]);
  return terminal;
}

Status PseudoTerminal::resize(TerminalSize size) { return set_size(master_.get(), size); }

Result<TerminalReader> PseudoTerminal::clone_reader() const {
  TRY(UniqueFd master, duplicate(master_));
  TRY(UniqueFd closed, duplicate(closed_watch_));
  return TerminalReader(std::move(master), std::move(closed));
}

Result<UniqueFd> PseudoTerminal::input_descriptor() const { return duplicate(master_); }

Result<std::size_t> TerminalReader::read(std::span<char> buffer) {
  pollfd watched[2] = {{master_.get(), POLLIN, 0}, {closed_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    // Checked before the output, so a closed console ends the reading even while a program keeps
    // printing.
    if (watched[1].revents != 0) return std::size_t{0};
    if (watched[0].revents == 0) continue;
    ssize_t count = ::read(master_.get(), buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    // EAGAIN can occur because the input queue makes the shared open file non-blocking; polling
    // again waits properly.
    if (errno == EINTR || errno == EAGAIN) continue;
    // EIO: every program in the console has closed its side.
    if (errno == EIO) return std::size_t{0};
    return AppError::io_errno(errno);
  }
}

std::size_t TerminalReader::read_ready(std::span<char> buffer, std::chrono::milliseconds gap,
                                       std::chrono::steady_clock::time_point until) {
  using std::chrono::ceil;
  using std::chrono::milliseconds;
  std::size_t total = 0;
  while (total < buffer.size()) {
    // Rounded up, so 0.3 ms left waits 1 ms instead of spinning with 0. The default `until` lies
    // in the past: the negative rest clamps to 0 and only ready bytes are taken. With a gap of 5
    // ms and 2 ms left, the wait is 2 ms.
    const milliseconds left = ceil<milliseconds>(until - std::chrono::steady_clock::now());
    const milliseconds wait = std::clamp(left, milliseconds{0}, gap);
    pollfd watched{master_.get(), POLLIN, 0};
    // A hang-up without POLLIN stops here too, keeping the bytes gathered so far.
    if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0 || (watched.revents & POLLIN) == 0) break;
    ssize_t count = ::read(master_.get(), buffer.data() + total, buffer.size() - total);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    total += static_cast<std::size_t>(count);
  }
  return total;
}

}  // namespace tolvanrik
