// A pseudo terminal of our own: the console pair, a reader of its output, a
// writer of its input, and resizing. Every descriptor is close-on-exec.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace tolvanrik {

struct TerminalSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// Blocking reads of the console's output.
class TerminalReader {
 public:
  TerminalReader() = default;
  TerminalReader(UniqueFd master, UniqueFd closed) : master_(std::move(master)), closed_(std::move(closed)) {}

  // 1 to buffer.size() bytes, or 0 at the end of the output: the programs in
  // the console have all closed it, or the console itself was closed.
  Result<std::size_t> read(std::span<char> buffer);
  // What the console has ready now, up to buffer.size() bytes; 0 when
  // nothing is (an end is left for the next read to report). With a `gap`,
  // also what follows within `gap` of the last read, until `until`.
  std::size_t read_ready(std::span<char> buffer, std::chrono::milliseconds gap = {},
                         std::chrono::steady_clock::time_point until = {});

 private:
  UniqueFd master_;
  UniqueFd closed_;  // hangs up when the console is closed
};

class PseudoTerminal {
 public:
  PseudoTerminal() = default;
  static Result<PseudoTerminal> open(TerminalSize size);

  Status resize(TerminalSize size);
  // A reader that sees the end of the output once this console is destroyed,
  // even while programs in it still hold their side open.
  Result<TerminalReader> clone_reader() const;
  // A descriptor of the console's input side (shared with the reader).
  Result<UniqueFd> input_descriptor() const;

  // The side a program is started on; the parent lets go of it after start.
  const UniqueFd& child_side() const { return child_side_; }
  void release_child_side() { child_side_.reset(); }

 private:
  UniqueFd master_;
  UniqueFd child_side_;
  UniqueFd closed_watch_;     // read end of the close notice
  UniqueFd closed_notifier_;  // write end, closed with this console
};

}  // namespace tolvanrik
