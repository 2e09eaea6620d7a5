// The native facilities the page reaches through plugin("name", args):
// dialogs, the opener, the updater, relaunch, the version, the graphics the
// window draws with and window dragging.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

 private:
  struct ButtonPress {
    guint button;
    gint x_root;
    gint y_root;
    guint32 time;
  };
  static gboolean remember_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean forget_press(GtkWidget*, GdkEventButton* event, gpointer self);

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
};

// Opens an http, https, mailto or tel address in the system's handler.
// Any other address is refused with an error text.
std::optional<std::string> open_in_system_handler(const std::string& uri);

}  // namespace tolvanrik::platform
