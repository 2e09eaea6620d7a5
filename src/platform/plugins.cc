/*
 * Carries out the plugin calls of the page. Plugins::handle offers each call to the updater first
 * and then matches it by name; most calls settle their responder at once, while a dialog parks it
 * in a PendingAnswer until GTK reports the user's response. Signal handlers on the view and the
 * window run alongside and keep the state that later calls rely on: the held mouse button for
 * dragging, and the progress of a close request. All of this state is unlocked and belongs to the
 * main thread.
 */
#include "platform/plugins.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/arguments.h"
#include "platform/glib_handles.h"
#include "platform/graphics.h"
#include "platform/page_origin.h"

namespace tolvanrik::platform {

namespace {

// A value of the wrong type gets the fallback just like a missing one, but an empty string that is
// present is returned as it is.
std::string text_arg(const nlohmann::json& args, const char* key, std::string fallback = {}) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return fallback;
}

// Only a JSON true counts; 1 or "true" gives false.
bool bool_arg(const nlohmann::json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Carries a responder through a GTK callback; freed with the callback.
struct PendingAnswer {
  // The file chooser's callback reads only multiple, the message dialog's only confirm.
  Responder responder;
  bool multiple = false;
  bool confirm = false;
};

// Takes over both the pending answer and the dialog, so it may run only once for each chooser. Any
// response but accept resolves with null.
void file_chooser_answered(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
  GObjectPtr<GtkNativeDialog> owned_dialog(dialog);  // the reference the chooser was made with
  nlohmann::json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and its strings belong to the caller; the JSON array copies each path before they
    // are freed.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    nlohmann::json paths = nlohmann::json::array();
    for (GSList* item = files; item; item = item->next) paths.push_back(static_cast<const char*>(item->data));
    g_slist_free_full(files, g_free);
    if (pending->multiple)
      result = std::move(paths);
    else if (!paths.empty())
      result = paths.front();
  }
  pending->responder.resolve(std::move(result));
}

// A confirmation resolves with true only for OK, so Cancel and closing the dialog both give false.
// A plain message resolves with null however it was dismissed.
void message_answered(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
  if (pending->confirm)
    pending->responder.resolve(response == GTK_RESPONSE_OK);
  else
    pending->responder.resolve(nullptr);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

// Returns nothing on success and the error text otherwise. The scheme is checked here too because
// "opener:open" passes the page's address straight in.
std::optional<std::string> open_in_system_handler(const std::string& uri) {
  if (!is_external_link_uri(uri))
    return "Refused to open " + uri + ": only http, https, mailto and tel links open";
  GError* raw_error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_error);
  GErrorPtr error(raw_error);
  if (!launched) return "Failed to open " + uri + ": " + (error ? error->message : "unknown error");
  return std::nullopt;
}

std::optional<std::string> dialog_folder_answer(const std::vector<std::string>& arguments) {
  if (!automation_requested(arguments)) return std::nullopt;
  std::optional<std::string> folder = argument_value(arguments, "--dialog-folder");
  // "--dialog-folder=" would otherwise answer the chooser with an empty path.
  if (folder && folder->empty()) return std::nullopt;
  return folder;
}

std::optional<bool> graphics_software_answer(const std::vector<std::string>& arguments) {
  if (!automation_requested(arguments)) return std::nullopt;
  const std::optional<std::string> graphics = argument_value(arguments, "--graphics");
  // A missing value equals neither text, so it falls through to no answer.
  if (graphics == "card") return false;
  if (graphics == "software") return true;
  return std::nullopt;
}

// The initializers run in the order the members are declared, and the later ones read arguments_
// and executable_, so both must stay declared before updater_ and the two answers. The parameter
// itself has been moved from by then.
Plugins::Plugins(GtkWindow* window, WebKitWebView* view, std::vector<std::string> arguments)
    : window_(window),
      arguments_(std::move(arguments)),
      executable_(running_executable()),
      updater_(updater_config(arguments_), executable_),
      folder_answer_(dialog_folder_answer(arguments_)),
      software_answer_(graphics_software_answer(arguments_)) {
  // The handlers hold a bare pointer to this object and are not disconnected here, so it must stay
  // alive as long as the view and the window can emit these signals.
  g_signal_connect(view, "button-press-event", G_CALLBACK(&Plugins::remember_press), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(&Plugins::forget_press), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Plugins::close_pressed), this);
}

void Plugins::set_close_hooks(std::function<void()> ask_page,
                              std::function<void(std::function<void()> done)> before_close) {
  ask_page_ = std::move(ask_page);
  before_close_ = std::move(before_close);
}

// TRUE keeps the window open, FALSE lets GTK close it. Say the page is stuck: a press at 0 s asks
// it and starts the clock, one at 3 s asks again, and one at 6 s is past the 5 s limit and closes.
gboolean Plugins::close_pressed(GtkWidget*, GdkEvent*, gpointer data) {
  auto& self = *static_cast<Plugins*>(data);
  // A close is already under way and waits for its done call; another press must not destroy the
  // window before that.
  if (self.closing_) return TRUE;
  if (!self.page_asks_on_close_ || !self.ask_page_) return FALSE;
  const std::int64_t now = g_get_monotonic_time();
  if (self.unseen_request_since_ &&
      now - *self.unseen_request_since_ > kUnansweredCloseSeconds * G_USEC_PER_SEC)
    return FALSE;
  // Keeps the time of the oldest unseen request; restarting the clock at each press would let a
  // stuck page hold the window open under repeated clicks.
  if (!self.unseen_request_since_) self.unseen_request_since_ = now;
  self.ask_page_();
  return TRUE;
}

void Plugins::close_window(Responder responder) {
  // Answered first, because the page may be gone once the window is destroyed. A repeated call is
  // answered too but starts nothing.
  responder.resolve(nullptr);
  if (closing_) return;
  closing_ = true;
  GtkWindow* window = window_;
  // Captures just the window pointer. Destroying the widget directly does not emit delete-event,
  // so close_pressed is not asked again.
  auto destroy = [window] { gtk_widget_destroy(GTK_WIDGET(window)); };
  if (before_close_)
    before_close_(destroy);
  else
    destroy();
}

gboolean Plugins::remember_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  // A double click also sends events of its own type, which are skipped here. Root coordinates are
  // kept because the window move needs them.
  if (event->type == GDK_BUTTON_PRESS)
    static_cast<Plugins*>(self)->last_press_ = ButtonPress{event->button, static_cast<gint>(event->x_root),
                                                           static_cast<gint>(event->y_root), event->time};
  return FALSE;  // the page still gets the click
}

gboolean Plugins::forget_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  // A drag asked for after the button is up would leave the window stuck to
  // the pointer.
  auto& self = *static_cast<Plugins*>(data);
  // Only the remembered button clears the record: after pressing 1, then 3, releasing 1 leaves the
  // press of 3 in place.
  if (self.last_press_ && self.last_press_->button == event->button) self.last_press_.reset();
  return FALSE;
}

void Plugins::handle(std::string_view name, const nlohmann::json& args, Responder responder,
                     const ChannelFactory& channels) {
  // The responder is not moved here, since a call the updater declines still needs it below.
  if (updater_.handle(name, args, responder, channels)) return;
  if (name == "dialog:open") return open_dialog(args, std::move(responder));
  if (name == "dialog:message") return message_dialog(args, std::move(responder), false);
  if (name == "dialog:confirm") return message_dialog(args, std::move(responder), true);
  if (name == "opener:open") {
    if (std::optional<std::string> error = open_in_system_handler(text_arg(args, "url")))
      return responder.reject(*error);
    return responder.resolve(nullptr);
  }
  if (name == "process:relaunch") return relaunch(std::move(responder));
  if (name == "app:version") return responder.resolve(TOLVANRIK_VERSION);
  if (name == "app:graphics") {
    // A forced answer skips the probe, so no renderer name is known and it is left empty.
    if (software_answer_) return responder.resolve({{"software", *software_answer_}, {"renderer", ""}});
    const Graphics& graphics = probed_graphics();
    return responder.resolve({{"software", graphics.software}, {"renderer", graphics.renderer}});
  }
  if (name == "window:startDragging") return start_dragging(std::move(responder));
  if (name == "window:askOnClose") {
    // Stays set from here on, also when the page reloads.
    page_asks_on_close_ = true;
    return responder.resolve(nullptr);
  }
  if (name == "window:closeRequestSeen") {
    // Stops the clock, so the page can then wait for the user as long as it likes.
    unseen_request_since_.reset();
    return responder.resolve(nullptr);
  }
  if (name == "window:close") return close_window(std::move(responder));
  responder.reject("plugin " + std::string(name) + " not found");
}

void Plugins::open_dialog(const nlohmann::json& args, Responder responder) {
  const bool directory = bool_arg(args, "directory");
  const bool multiple = bool_arg(args, "multiple");
  // Only folder choosers are answered this way; the answer has the shape the real chooser would
  // give, an array when multiple is asked for.
  if (directory && folder_answer_) {
    if (multiple) return responder.resolve(nlohmann::json::array({*folder_answer_}));
    return responder.resolve(*folder_answer_);
  }
  const std::string title = text_arg(args, "title", directory ? "Choose a folder" : "Choose a file");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), window_,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Owned by the response handler from here on, as is the dialog.
  auto* pending = new PendingAnswer{std::move(responder), multiple, false};
  g_signal_connect(dialog, "response", G_CALLBACK(file_chooser_answered), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void Plugins::message_dialog(const nlohmann::json& args, Responder responder, bool confirm) {
  const std::string message = text_arg(args, "message");
  const std::string title = text_arg(args, "title", "Tolvanrik");
  // The message goes in as an argument to "%s", so a percent sign in it is shown and not read as a
  // format. A confirmation without a kind gets the question type; with a kind it follows
  // message_type.
  GtkWidget* dialog = gtk_message_dialog_new(
      window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm && text_arg(args, "kind").empty() ? GTK_MESSAGE_QUESTION : message_type(text_arg(args, "kind")),
      confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* pending = new PendingAnswer{std::move(responder), false, confirm};
  g_signal_connect(dialog, "response", G_CALLBACK(message_answered), pending);
  gtk_widget_show(dialog);
}

void Plugins::relaunch(Responder responder) {
  if (executable_.empty()) return responder.reject("Failed to relaunch: the executable's path is unknown");
  // The pointers lead into the strings of arguments_, which must stay unchanged until execv; the
  // list has to end with a null.
  std::vector<char*> argv;
  for (std::string& argument : arguments_) argv.push_back(argument.data());
  argv.push_back(nullptr);
  execv(executable_.c_str(), argv.data());
  // Reached only when execv failed, since on success this process is replaced and the call gets no
  // answer.
  responder.reject(std::string("Failed to relaunch: ") + g_strerror(errno));
}

void Plugins::start_dragging(Responder responder) {
  // The window manager needs the button, position and time of a real press, and the record is gone
  // once that button is released.
  if (!last_press_) return responder.reject("No mouse button is held on the window");
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button), last_press_->x_root,
                             last_press_->y_root, last_press_->time);
  responder.resolve(nullptr);
}

}  // namespace tolvanrik::platform
