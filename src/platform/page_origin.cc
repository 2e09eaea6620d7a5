/*
 * Judges addresses by their parsed parts instead of text prefixes, so letter case, a port or a
 * user name cannot blur the answer. Text that GLib cannot parse as an absolute URI is false for
 * both questions.
 */
#include "platform/page_origin.h"

#include <glib.h>

#include <memory>
#include <string>

#include "platform/glib_handles.h"

namespace tolvanrik::platform {

namespace {

// Copied because g_uri_parse needs a terminating null, which a string_view does not promise.
GUriPtr parse(std::string_view text) {
  const std::string copy(text);
  return GUriPtr(g_uri_parse(copy.c_str(), G_URI_FLAGS_NONE, nullptr));
}

}  // namespace

bool is_own_page_uri(std::string_view text) {
  GUriPtr uri = parse(text);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  return scheme && host && g_ascii_strcasecmp(scheme, kPageScheme) == 0 &&
         g_ascii_strcasecmp(host, kPageHost) == 0 && g_uri_get_port(uri.get()) == -1 &&
         g_uri_get_userinfo(uri.get()) == nullptr;
}

bool is_external_link_uri(std::string_view text) {
  GUriPtr uri = parse(text);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri.get());
  for (const char* allowed : {"http", "https", "mailto", "tel"})
    if (g_ascii_strcasecmp(scheme, allowed) == 0) return true;
  return false;
}

}  // namespace tolvanrik::platform
