// The command bridge of one web view: calls from the page arrive as
// {id, cmd, args} on a script message handler and go to the dispatcher or to
// the platform's plugins; answers, channel messages and events go back
// through the page link.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/channel_flow.h"
#include "lib/managed_state.h"
#include "platform/page_link.h"
#include "platform/plugins.h"

namespace tolvanrik::platform {

inline constexpr const char* kMessageHandlerName = "tolvanrik";

// One message from the page as read. `id` is set whenever the call's id
// could be read, also from a text the JSON reader refuses (a lone UTF-16
// surrogate in a string): such a call is answered with `error`, so that its
// promise settles.
struct PageMessage {
  nlohmann::json value;  // discarded when the text is not valid JSON
  std::optional<std::uint64_t> id;
  std::string error;  // why the text could not be read; empty when it could
};
PageMessage read_page_message(std::string_view text);

class WebBridge {
 public:
  // Main thread, before the page loads. Installs the page's bridge script and
  // the message handler on the view's content manager.
  WebBridge(AppState& app, WebKitWebView* view, Plugins& plugins);
  WebBridge(const WebBridge&) = delete;
  WebBridge& operator=(const WebBridge&) = delete;

  // Posts to this view's page; global events go this way too.
  PostToPage poster() { return link_->poster(); }

 private:
  // One {id, cmd, args} text from the page; main thread.
  void receive(std::string_view text);

  static void message_received(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  // The channels this call may create, their bytes acknowledged by the page.
  ChannelFactory channels(const PostToPage& post) {
    return flow_controlled_channels(sequenced_channels(post, link_->life()), flows_);
  }

  AppState& app_;
  WebKitWebView* view_;
  Plugins& plugins_;
  std::shared_ptr<PageLink> link_;
  std::shared_ptr<ChannelFlows> flows_ = std::make_shared<ChannelFlows>();
};

}  // namespace tolvanrik::platform
