// The native facilities the page reaches through plugin("name", args):
// dialogs, the opener, the updater, relaunch, the version, the graphics the
// window draws with and window dragging.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/bridge.h"
#include "platform/updater_plugin.h"

namespace tolvanrik::platform {

// The folder a folder chooser answers with, without being shown. Only under
// --automation (the window is then driven by WebDriver, which could pick any
// folder itself) does --dialog-folder=PATH give one, so that a test can answer
// a native chooser it cannot reach. Without --automation it is ignored.
std::optional<std::string> dialog_folder_answer(const std::vector<std::string>& arguments);

// Under --automation, --graphics=card or --graphics=software stands for what
// the window's graphics would say, so that a benchmark can measure either way
// of drawing on one machine. Otherwise, or for any other value, nothing.
std::optional<bool> graphics_software_answer(const std::vector<std::string>& arguments);

class Plugins {
 public:
  // `arguments` is what the process was started with, for relaunch.
  Plugins(GtkWindow* window, WebKitWebView* view, std::vector<std::string> arguments);
  Plugins(const Plugins&) = delete;
  Plugins& operator=(const Plugins&) = delete;

  // Main thread. Settles the responder now or when the user has answered.
  // `channels` binds the call's channel arguments to the calling page.
  void handle(std::string_view name, const nlohmann::json& args, Responder responder,
              const ChannelFactory& channels = {});

  // Closing the window. Once the page has said it answers ("window:askOnClose"),
  // the window's close button asks it (`ask_page`, the "close-requested"
  // event) instead of closing; the page then asks the user and closes with
  // "window:close", which runs `before_close` (cancel what runs) and closes
  // the window once it calls its `done`. A page that does not take up a
  // request ("window:closeRequestSeen") within kUnansweredCloseSeconds is
  // stuck, and the next close closes.
  static constexpr int kUnansweredCloseSeconds = 5;
  void set_close_hooks(std::function<void()> ask_page,
                       std::function<void(std::function<void()> done)> before_close);

 private:
  struct ButtonPress {
    guint button;
    gint x_root;
    gint y_root;
    guint32 time;
  };
  static gboolean remember_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean forget_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean close_pressed(GtkWidget*, GdkEvent*, gpointer self);
  void close_window(Responder responder);

  void open_dialog(const nlohmann::json& args, Responder responder);
  void message_dialog(const nlohmann::json& args, Responder responder, bool confirm);
  void relaunch(Responder responder);
  void start_dragging(Responder responder);

  GtkWindow* window_;
  std::vector<std::string> arguments_;
  std::filesystem::path executable_;  // taken at start; an update replaces the file
  UpdaterPlugin updater_;
  std::optional<ButtonPress> last_press_;     // while the button is held
  std::optional<std::string> folder_answer_;  // see dialog_folder_answer
  std::optional<bool> software_answer_;       // see graphics_software_answer
  std::function<void()> ask_page_;
  std::function<void(std::function<void()>)> before_close_;
  bool page_asks_on_close_ = false;
  bool closing_ = false;
  std::optional<std::int64_t> unseen_request_since_;  // monotonic microseconds
};

// Opens an http, https, mailto or tel address in the system's handler.
// Any other address is refused with an error text.
std::optional<std::string> open_in_system_handler(const std::string& uri);

}  // namespace tolvanrik::platform
