// The core without a window: reads calls as JSON lines on standard input
// ({"id": n, "cmd": "...", "args": {...}}) and writes every message the page
// would receive (replies, channel messages, events) as JSON lines on standard
// output. The front end's tests drive the real core through it. A test tool,
// never installed.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "lib/dispatcher.h"
#include "lib/runtime.h"
#include "lib/setup.h"
#include "platform/secret_service_store.h"
#include "store/credentials.h"

using namespace tolvanrik;

int main() {
  std::mutex output_mutex;
  PostToPage post = [&output_mutex](Json message) {
    std::lock_guard lock(output_mutex);
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return true;
  };

  Runtime runtime;
  AppState app;
  app.runtime = &runtime;
  app.emit_event = [&post](const std::string& name, const Json& payload) {
    post({{"event", name}, {"payload", payload}});
  };
  auto data_dir = resolve_data_dir();
  if (!data_dir.ok()) {
    std::cerr << data_dir.error().display() << "\n";
    return 1;
  }
  if (auto status = run_setup(app, *data_dir); !status.ok()) {
    std::cerr << "setup failed: " << status.error().display() << "\n";
    return 1;
  }
  app.store.credentials = make_system_credential_store();

  // The page's loads: {"page": "reloaded"} ends one, as a reload of the
  // window's page does, and so does the end of standard input.
  auto life = std::make_shared<PageLife>();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto call = Json::parse(line, nullptr, false);
    if (call.is_object() && call.value("page", "") == "reloaded") {
      std::exchange(life, std::make_shared<PageLife>())->end();
      continue;
    }
    // This tool holds no output back, so the page's acknowledgements change nothing.
    if (call.is_object() && call.contains("ack")) continue;
    if (call.is_discarded() || !call.is_object() || !call.contains("id")) {
      std::cerr << "not a call: " << line << "\n";
      continue;
    }
    const std::uint64_t id = call["id"].get<std::uint64_t>();
    Invocation invocation{call.value("cmd", ""), call.value("args", Json::object()),
                          reply_responder(id, post), sequenced_channels(post, life)};
    if (!dispatch_command(app, invocation))
      invocation.responder.reject(command_not_found(invocation.command));
  }
  // Standard input closed: the page is gone. Its terminals are told to end
  // (streamed commands run on until the process exits and its connections
  // close); the closes need a moment to reach the servers.
  life->end();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return 0;
}
