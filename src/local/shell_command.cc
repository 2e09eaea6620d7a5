#include "local/shell_command.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tolvanrik {

namespace {

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::string variable_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Between fork and exec only async-signal-safe calls are allowed, since other
// threads may have held locks at the fork.
[[noreturn]] void exec_in_child(int terminal, int error_pipe, const char* program, const char* directory,
                                char* const* argv, char* const* envp) {
  ::setsid();
  ::ioctl(terminal, TIOCSCTTY, 0);
  for (int target = 0; target <= 2; ++target) ::dup2(terminal, target);
  // The shell should not inherit descriptors that other threads opened
  // without close-on-exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // A missing home directory leaves the shell where this process is.
  if (directory[0] != '\0') (void)::chdir(directory);

  // The runtime's threads block signals and the application may ignore some;
  // the shell starts with the defaults.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    ::sigaction(signal_number, &defaults, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(program, argv, envp);
  int error = errno;
  (void)!::write(error_pipe, &error, sizeof error);
  ::_exit(127);
}

bool defines(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

}  // namespace

bool ShellCommand::has(std::string_view name) const {
  for (const std::string& entry : environment) {
    if (defines(entry, name)) return true;
  }
  return false;
}

void ShellCommand::set(std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (std::string& existing : environment) {
    if (defines(existing, name)) {
      existing = std::move(entry);
      return;
    }
  }
  environment.push_back(std::move(entry));
}

ShellCommand default_shell_command() {
  ShellCommand command;
  command.program = variable_or_empty("SHELL");
  command.directory = variable_or_empty("HOME");

  passwd account{};
  passwd* found = nullptr;
  std::vector<char> strings(16384);
  if (::getpwuid_r(::getuid(), &account, strings.data(), strings.size(), &found) == 0 && found) {
    if (command.program.empty() && found->pw_shell) command.program = found->pw_shell;
    if (command.directory.empty() && found->pw_dir) command.directory = found->pw_dir;
  }
  if (command.program.empty()) command.program = "/bin/sh";

  for (char** variable = environ; variable && *variable; ++variable)
    command.environment.emplace_back(*variable);
  return command;
}

Result<ChildProcess> start_in_terminal(const ShellCommand& command, const PseudoTerminal& terminal) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> arguments{command.program};
  std::vector<std::string> environment = command.environment;
  std::vector<char*> argv = null_terminated(arguments);
  std::vector<char*> envp = null_terminated(environment);
  auto failure = [&](int os_error) {
    return AppError::msg("Could not start " + command.program + ": " + std::strerror(os_error));
  };

  // Carries the exec's errno back; closed by a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return failure(errno);
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return failure(errno);
  if (pid == 0)
    exec_in_child(terminal.child_side().get(), report_write.get(), command.program.c_str(),
                  command.directory.c_str(), argv.data(), envp.data());

  ChildProcess child(pid);
  report_write.reset();
  int exec_error = 0;
  ssize_t count;
  while ((count = ::read(report_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (count == static_cast<ssize_t>(sizeof exec_error)) return failure(exec_error);
  return child;
}

}  // namespace tolvanrik
