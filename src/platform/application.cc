#include "platform/application.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/jobs.h"
#include "lib/managed_state.h"
#include "lib/runtime.h"
#include "lib/setup.h"
#include "platform/arguments.h"
#include "platform/automation.h"
#include "platform/file_drop.h"
#include "platform/graphics.h"
#include "platform/main_window.h"
#include "platform/page_origin.h"
#include "platform/plugins.h"
#include "platform/secret_service_store.h"
#include "platform/web_bridge.h"
#include "store/credentials.h"

namespace tolvanrik::platform {

namespace {

[[noreturn]] void setup_failed(const AppError& error) {
  std::fprintf(stderr, "Failed to set up the application: %s\n", error.display().c_str());
  std::fflush(stderr);
  // Fatal: nothing is cleaned up and nothing is saved.
  std::_Exit(EXIT_FAILURE);
}

// The web process's script engine sizes its heap by the machine's memory: on
// a large machine it collects the garbage of a terminal flood so late that
// the process grows by several hundred MiB. Told of a smaller machine, it
// collects sooner.
constexpr const char* kScriptEngineMemory = "400000000";

// Settings of the engine's web process, which reads them from its
// environment as it starts, within the first load: they are in this
// process's environment for that start only, so that what it starts later
// (a local terminal's shell, the program that opens a link) does not take
// them over. A value the user set stays, for everything.
class WebProcessEnvironment {
 public:
  void set(const char* name, const char* value) {
    if (g_getenv(name)) return;
    g_setenv(name, value, TRUE);
    set_here_.push_back(name);
  }
  ~WebProcessEnvironment() {
    for (const char* name : set_here_) g_unsetenv(name);
  }

 private:
  std::vector<const char*> set_here_;
};

// How long the closing window waits for cancelled work to end: an upload's
// cancellation removes its partial file on the server, which takes a round
// trip or two; a server that no longer answers is not waited for beyond this.
constexpr guint kCancelWaitMs = 10000;
constexpr guint kCancelPollMs = 20;

// Cancels every job (transfers and tasks alike) and runs `done` once they
// have all ended, or after kCancelWaitMs. The main loop keeps running
// meanwhile: the cancelled work still answers the page.
void end_jobs_then(AppState& app, std::function<void()> done) {
  if (cancel_all_jobs(app.ssh) == 0) return done();
  struct Waiting {
    AppState* app;
    std::function<void()> done;
    gint64 deadline;
  };
  auto* waiting = new Waiting{&app, std::move(done), g_get_monotonic_time() + gint64{kCancelWaitMs} * 1000};
  g_timeout_add(
      kCancelPollMs,
      [](gpointer data) -> gboolean {
        auto* waiting = static_cast<Waiting*>(data);
        if (jobs_running(waiting->app->ssh) && g_get_monotonic_time() < waiting->deadline)
          return G_SOURCE_CONTINUE;
        std::function<void()> done = std::move(waiting->done);
        delete waiting;
        done();
        return G_SOURCE_REMOVE;
      },
      waiting);
}

}  // namespace

int run_application(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const bool automation = automation_requested(arguments);

  gtk_init(&argc, &argv);
  // Found out while the window is made; the page and the engine both go by it.
  const std::optional<bool> software_told = graphics_software_answer(arguments);
  if (!software_told) start_graphics_probe(gdk_display_get_default());

  // These live until the process ends; it ends right after the main loop,
  // without tearing down tasks that may still be running.
  auto* runtime = new Runtime();
  auto* app = new AppState();
  app->runtime = runtime;

  MainWindow main = create_main_window(automation);
  auto* plugins = new Plugins(main.window, main.view, arguments);
  auto* bridge = new WebBridge(*app, main.view, *plugins);
  const PostToPage post = bridge->poster();
  app->emit_event = [post](const std::string& name, const Json& payload) {
    post({{"event", name}, {"payload", payload}});
  };
  new FileDrop(main.view, app->emit_event);
  if (automation) allow_automation(main.context, main.window, main.view);
  plugins->set_close_hooks([app] { app->emit_event("close-requested", nullptr); },
                           [app](std::function<void()> done) { end_jobs_then(*app, std::move(done)); });
  g_signal_connect(main.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  {
    WebProcessEnvironment engine;
    engine.set("JSC_forceRAMSize", kScriptEngineMemory);
    // On a software rasterizer the engine paints on the processor, which is
    // what painting through such GL comes to anyway, without its buffers and
    // copies beside it.
    if (software_told ? *software_told : probed_graphics().software)
      engine.set("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
    webkit_web_view_load_uri(main.view, kPageUri);
  }
  gtk_widget_show_all(GTK_WIDGET(main.window));
  gtk_widget_grab_focus(GTK_WIDGET(main.view));

  // The window is open; the setup runs before the loop handles any call.
  Result<std::filesystem::path> data_dir = resolve_data_dir();
  if (!data_dir.ok()) setup_failed(data_dir.error());
  Status setup = run_setup(*app, data_dir.value());
  if (!setup.ok()) setup_failed(setup.error());
  app->store.credentials = make_system_credential_store();

  gtk_main();
  return EXIT_SUCCESS;
}

void main_entry(int argc, char** argv) {
  const int status = run_application(argc, argv);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tolvanrik::platform
