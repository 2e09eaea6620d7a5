#include "platform/web_bridge.h"

#include <string>

#include "lib/dispatcher.h"
#include "platform/embedded_files.h"
#include "platform/glib_handles.h"
#include "platform/page_origin.h"

namespace tolvanrik::platform {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// Reads up to the first error and keeps the top-level "id" seen before it.
// The page's bridge writes the id first.
class IdReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::uint64_t> id;
  std::string reason;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t number) override {
    if (depth_ == 1 && in_id_) id = number;
    return value();
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& name) override {
    in_id_ = depth_ == 1 && name == "id";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // Without its "[json.exception.parse_error.101] " tag.
    std::string_view text = error.what();
    if (const std::size_t end = text.find("] "); text.starts_with("[") && end != std::string_view::npos)
      text.remove_prefix(end + 2);
    reason = text;
    return false;
  }

 private:
  bool value() {
    in_id_ = false;
    return true;
  }
  bool open() {
    in_id_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool in_id_ = false;
};

}  // namespace

PageMessage read_page_message(std::string_view text) {
  PageMessage message;
  message.value = nlohmann::json::parse(text, nullptr, false);
  if (message.value.is_discarded()) {
    IdReader reader;
    nlohmann::json::sax_parse(text, &reader);
    message.id = reader.id;
    message.error = "The call could not be read: " + (reader.reason.empty() ? "not JSON" : reader.reason);
    return message;
  }
  const nlohmann::json& call = message.value;
  if (call.is_object() && call.contains("id") && call["id"].is_number_unsigned())
    message.id = call["id"].get<std::uint64_t>();
  return message;
}

WebBridge::WebBridge(AppState& app, WebKitWebView* view, Plugins& plugins)
    : app_(app), view_(view), plugins_(plugins), link_(PageLink::attach(view)) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  const std::string script(page_bridge_script());
  // Top frame only: a frame inside the page never gets the bridge.
  std::unique_ptr<WebKitUserScript, ReleaseWith<webkit_user_script_unref>> user_script(
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, user_script.get());

  const std::string signal = std::string("script-message-received::") + kMessageHandlerName;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(&WebBridge::message_received), this);
  webkit_user_content_manager_register_script_message_handler(manager, kMessageHandlerName);

  // A reload, or a crashed web process, leaves no one to read what the
  // page's channels carry.
  g_signal_connect(view, "load-changed", G_CALLBACK(&WebBridge::load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&WebBridge::web_process_terminated), this);
}

void WebBridge::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebBridge*>(data);
  if (event == WEBKIT_LOAD_STARTED) self->link_->page_left();
  // A new document acknowledges nothing of the old one's channels.
  if (event == WEBKIT_LOAD_COMMITTED) self->flows_->release_all();
}

void WebBridge::web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* self = static_cast<WebBridge*>(data);
  self->link_->page_left();
  // A page that crashed acknowledges nothing any more.
  self->flows_->release_all();
}

void WebBridge::message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& self = *static_cast<WebBridge*>(data);
  // Only our own page may call: a view that shows anything else (it should
  // not, navigation away is refused) gets no answer at all.
  const char* uri = webkit_web_view_get_uri(self.view_);
  if (!uri || !is_own_page_uri(uri)) {
    g_warning("bridge: ignored a call from %s", uri ? uri : "an unknown page");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  self.receive(text.get());
}

void WebBridge::receive(std::string_view text) {
  PageMessage message = read_page_message(text);
  nlohmann::json& call = message.value;
  // {"ack": <channel>, "bytes": <consumed so far>}: no call, no answer.
  if (call.is_object() && call.contains("ack")) {
    if (call["ack"].is_number_unsigned() && call.contains("bytes") && call["bytes"].is_number_unsigned())
      flows_->acknowledge(call["ack"].get<std::uint64_t>(), call["bytes"].get<std::uint64_t>());
    return;
  }
  // Without an id there is no promise to settle.
  if (!message.id) return;
  const PostToPage post = link_->poster();
  Responder responder = reply_responder(*message.id, post);
  if (!message.error.empty()) return responder.reject(message.error);
  if (!call.contains("cmd") || !call["cmd"].is_string()) return responder.reject("The call names no command");
  std::string command = call["cmd"].get<std::string>();
  nlohmann::json args =
      call.contains("args") && call["args"].is_object() ? call["args"] : nlohmann::json::object();

  if (std::string_view(command).starts_with(kPluginPrefix))
    return plugins_.handle(std::string_view(command).substr(kPluginPrefix.size()), args, std::move(responder),
                           channels(post));

  Invocation invocation{command, std::move(args), std::move(responder), channels(post)};
  if (!dispatch_command(app_, invocation)) invocation.responder.reject(command_not_found(command));
}

}  // namespace tolvanrik::platform
