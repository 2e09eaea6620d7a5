// The process's entry: the runtime and managed states, the main window with
// its web view and bridge, the setup, then the GTK main loop.
#pragma once

namespace tolvanrik::platform {

// Builds and runs the application; returns the process's exit status.
int run_application(int argc, char** argv);

// The process's entry after the C++ runtime's start-up; never returns.
[[noreturn]] void main_entry(int argc, char** argv);

}  // namespace tolvanrik::platform
