#include "local/local_terminal.h"

#include <chrono>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/channel_flow.h"
#include "lib/runtime.h"
#include "lib/term_events.h"

namespace tolvanrik {

namespace {

// A flood goes to the page in messages of up to this much: each read finds a
// few KiB, and every message costs the page about as much again.
constexpr std::size_t kMessageBytes = 256 << 10;
// Output that comes in a burst (more than an echo or a prompt at once, or
// right behind the last message) is gathered while more follows within a
// gap, for a while: `seq` writes each line on its own, and what the console
// has ready at any one moment is a few of them. An echo goes at once.
constexpr std::size_t kBurstBytes = 1 << 10;
constexpr std::chrono::milliseconds kBurstGap{2};
constexpr std::chrono::milliseconds kBurstGathering{20};

bool same_terminal(const std::shared_ptr<LocalTerminal>& entry, const std::weak_ptr<LocalTerminal>& own) {
  // Owner order stays exact after `own` has expired.
  return !entry.owner_before(own) && !own.owner_before(entry);
}

// Removes the entry under `term_id` only while it is still `own`: a terminal
// opened again under the same termId is not this one's to remove. False in
// that case, so that its end is not reported as the newer terminal's.
bool remove_own_entry(LocalState& local, const std::string& term_id,
                      const std::weak_ptr<LocalTerminal>& own) {
  std::shared_ptr<LocalTerminal> removed;  // released after the lock
  std::lock_guard lock(local.terminals_mutex);
  auto found = local.terminals.find(term_id);
  if (found == local.terminals.end()) return true;
  if (!same_terminal(found->second, own)) return false;
  removed = std::move(found->second);
  local.terminals.erase(found);
  return true;
}

// The reader thread: it owns the console's output, the shell and the page's
// channel. It never takes the terminal's own lock.
void pump_local_output(LocalState& local, const EmitEvent& emit_event, std::string term_id,
                       std::weak_ptr<LocalTerminal> own, TerminalReader reader, ChildProcess shell,
                       std::shared_ptr<Channel> on_data) {
  std::vector<char> buffer(kMessageBytes);
  const std::span<char> whole(buffer);
  auto last_sent = std::chrono::steady_clock::time_point{};
  for (;;) {
    Result<std::size_t> count = reader.read(whole);
    if (!count.ok() || *count == 0) break;
    // With what is already waiting behind it, and in a burst what follows.
    std::size_t gathered = *count + reader.read_ready(whole.subspan(*count));
    const auto now = std::chrono::steady_clock::now();
    if (gathered >= kBurstBytes || now - last_sent <= kBurstGap)
      gathered += reader.read_ready(whole.subspan(gathered), kBurstGap, now + kBurstGathering);
    if (!on_data->send_bytes(std::string_view(buffer.data(), gathered))) break;
    last_sent = std::chrono::steady_clock::now();
    // The console is not read while the page is behind, so the shell blocks.
    wait_for_page(*on_data, [&] { return own.expired(); });
  }
  // Our side of the console goes first, so that once the entry is gone too
  // the shell sees the hang-up.
  reader = TerminalReader();
  shell.wait();
  if (remove_own_entry(local, term_id, own)) emit_term_exit(emit_event, term_id);
}

void kill_local_terminal(LocalTerminal& terminal) {
  terminal.input.close();
  std::lock_guard lock(terminal.mutex);
  terminal.child.kill();  // a failure changes nothing: the entry is gone
}

// Ends this terminal, also when another has taken its termId meanwhile.
void end_local_terminal(LocalState& local, const std::string& term_id, std::shared_ptr<LocalTerminal> own) {
  remove_own_entry(local, term_id, own);
  kill_local_terminal(*own);
}

}  // namespace

TerminalSize local_terminal_size(std::uint32_t rows, std::uint32_t cols) {
  return {static_cast<std::uint16_t>(rows == 0 ? 1 : rows), static_cast<std::uint16_t>(cols == 0 ? 1 : cols)};
}

void set_terminal_variables(ShellCommand& command) {
  command.set("TERM", "xterm-256color");
  command.set("COLORTERM", "truecolor");
  // The command starts from this process's environment, so this asks
  // whether the application itself has a locale.
  if (!command.has("LANG") && !command.has("LC_ALL")) command.set("LANG", "en_US.UTF-8");
}

Status open_local_terminal(LocalState& local, Runtime& runtime, const EmitEvent& emit_event,
                           const std::string& term_id, TerminalSize size, std::shared_ptr<Channel> on_data) {
  TRY(PseudoTerminal console, PseudoTerminal::open(size));
  ShellCommand command = default_shell_command();
  set_terminal_variables(command);
  TRY(ChildProcess shell, start_in_terminal(command, console));
  console.release_child_side();
  TRY(TerminalReader reader, console.clone_reader());
  TRY(UniqueFd input, console.input_descriptor());

  auto terminal = std::make_shared<LocalTerminal>();
  terminal->master = std::move(console);
  terminal->input = TerminalInput(runtime.executor(), std::move(input));
  terminal->child = shell.kill_handle();
  std::shared_ptr<LocalTerminal> replaced;  // its shell is left alone; released after the lock
  {
    std::lock_guard lock(local.terminals_mutex);
    replaced = std::exchange(local.terminals[term_id], terminal);
  }

  // Nobody is left to use a terminal of a page that went away.
  on_data->on_page_gone([&local, term_id, own = std::weak_ptr<LocalTerminal>(terminal)] {
    if (auto terminal = own.lock()) end_local_terminal(local, term_id, std::move(terminal));
  });

  try {
    std::thread(pump_local_output, std::ref(local), std::cref(emit_event), term_id,
                std::weak_ptr<LocalTerminal>(terminal), std::move(reader), std::move(shell),
                std::move(on_data))
        .detach();
  } catch (const std::system_error& error) {
    // The shell went with the thread's arguments; the entry must go too.
    remove_own_entry(local, term_id, terminal);
    return AppError::msg(std::string("Could not start the terminal's reader: ") + error.what());
  }
  return ok_status();
}

Result<std::shared_ptr<LocalTerminal>> get_local_terminal(LocalState& local, const std::string& term_id) {
  std::lock_guard lock(local.terminals_mutex);
  auto found = local.terminals.find(term_id);
  if (found == local.terminals.end()) return AppError::msg("Terminal closed");
  return found->second;
}

void close_local_terminal(LocalState& local, const std::string& term_id) {
  std::shared_ptr<LocalTerminal> removed;
  {
    std::lock_guard lock(local.terminals_mutex);
    auto found = local.terminals.find(term_id);
    if (found == local.terminals.end()) return;
    removed = std::move(found->second);
    local.terminals.erase(found);
  }
  kill_local_terminal(*removed);
}

}  // namespace tolvanrik
