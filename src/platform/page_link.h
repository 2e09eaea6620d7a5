// The way back from the core to the page: messages queued from any thread
// and delivered in order on the main thread as calls of
// window.__TOLVANRIK__.receive(...).
#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/bridge.h"

namespace tolvanrik::platform {

class PageLink : public std::enable_shared_from_this<PageLink> {
 public:
  // Main thread. The link forgets the view when the view is destroyed.
  static std::shared_ptr<PageLink> attach(WebKitWebView* view);

  // Any thread. False once the view is gone.
  bool post(const Json& message);

  // A PostToPage that keeps this link alive.
  PostToPage poster();

  // Main thread. The current load of the page: channels made for its calls
  // end with it.
  const std::shared_ptr<PageLife>& life() const { return life_; }
  // Main thread. The page went away (a reload); the next load is a new life.
  void page_left();

  explicit PageLink(WebKitWebView* view) : view_(view) {}

 private:
  static gboolean drain(gpointer self);
  static void view_destroyed(gpointer self, GObject* where_the_view_was);

  WebKitWebView* view_;                                            // main thread only; null once destroyed
  std::shared_ptr<PageLife> life_ = std::make_shared<PageLife>();  // main thread only
  std::mutex mutex_;
  std::deque<std::string> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace tolvanrik::platform
