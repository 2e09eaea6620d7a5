// GLib, GObject and WebKit handles released by their destructors, as the
// libssh handles are: std::unique_ptr with the library's release call.
#pragma once

#include <glib-object.h>

#include <memory>

namespace tolvanrik {

template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* handle) const {
    if (handle) Release(handle);
  }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, ReleaseWith<g_object_unref>>;
using GCharPtr = std::unique_ptr<gchar, ReleaseWith<g_free>>;
using GStrvPtr = std::unique_ptr<gchar*, ReleaseWith<g_strfreev>>;
using GErrorPtr = std::unique_ptr<GError, ReleaseWith<g_error_free>>;
using GBytesPtr = std::unique_ptr<GBytes, ReleaseWith<g_bytes_unref>>;
using GUriPtr = std::unique_ptr<GUri, ReleaseWith<g_uri_unref>>;

}  // namespace tolvanrik
