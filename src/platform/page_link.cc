#include "platform/page_link.h"

#include <utility>

namespace tolvanrik::platform {

std::shared_ptr<PageLink> PageLink::attach(WebKitWebView* view) {
  auto link = std::make_shared<PageLink>(view);
  // The weak reference's data is a leaked shared_ptr: the link lives as long
  // as the view, and longer while posters hold it.
  g_object_weak_ref(G_OBJECT(view), &PageLink::view_destroyed, new std::shared_ptr<PageLink>(link));
  return link;
}

void PageLink::view_destroyed(gpointer data, GObject*) {
  auto* holder = static_cast<std::shared_ptr<PageLink>*>(data);
  {
    std::lock_guard lock((*holder)->mutex_);
    (*holder)->closed_ = true;
    (*holder)->queue_.clear();
  }
  (*holder)->view_ = nullptr;
  (*holder)->life_->end();
  delete holder;
}

void PageLink::page_left() {
  auto ended = std::exchange(life_, std::make_shared<PageLife>());
  ended->end();
}

bool PageLink::post(const Json& message) {
  // Invalid UTF-8 in a value must not stop the message.
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  queue_.push_back(std::move(text));
  if (!scheduled_) {
    scheduled_ = true;
    // Always through the loop, even from the main thread, so that messages
    // keep the order of the post calls.
    g_idle_add_full(G_PRIORITY_DEFAULT, &PageLink::drain, new std::shared_ptr<PageLink>(shared_from_this()),
                    [](gpointer data) { delete static_cast<std::shared_ptr<PageLink>*>(data); });
  }
  return true;
}

gboolean PageLink::drain(gpointer data) {
  PageLink& self = **static_cast<std::shared_ptr<PageLink>*>(data);
  std::deque<std::string> batch;
  {
    std::lock_guard lock(self.mutex_);
    batch.swap(self.queue_);
    self.scheduled_ = false;
  }
  if (!self.view_ || batch.empty()) return G_SOURCE_REMOVE;
  std::string script;
  for (const std::string& message : batch) {
    script += "window.__TOLVANRIK__.receive(";
    script += message;
    script += ");\n";
  }
  webkit_web_view_evaluate_javascript(self.view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

PostToPage PageLink::poster() {
  return [link = shared_from_this()](Json message) { return link->post(message); };
}

}  // namespace tolvanrik::platform
