/*
 * Answers WebKit's requests for the page's scheme from the embedded file table. After registration
 * WebKit calls serve, which checks the address, looks up the path and decompresses the entry.
 * Success and failure alike end in finish, so an error answer carries the same security headers as
 * the page.
 */
#include "platform/page_scheme.h"

#include <libsoup/soup.h>

#include <string>

#include "platform/embedded_files.h"
#include "platform/glib_handles.h"
#include "platform/page_origin.h"

namespace tolvanrik::platform {

namespace {

void finish(WebKitURISchemeRequest* request, int status, std::string body, const char* type) {
  // The body moves to the heap because the stream may be read after finish returns. The GBytes
  // borrows its buffer and deletes the string when the last reference goes.
  auto* bytes_owner = new std::string(std::move(body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      bytes_owner->data(), bytes_owner->size(),
      [](gpointer owner) { delete static_cast<std::string*>(owner); }, bytes_owner));
  const gsize size = g_bytes_get_size(bytes.get());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> owned_response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  WebKitURISchemeResponse* response = owned_response.get();
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Each failed check returns at once, since a request may be finished only once.
  if (!uri || !is_own_page_uri(uri)) {
    finish(request, 403, "Forbidden", "text/plain; charset=utf-8");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path counts as "/", which the table maps to the same entry as /index.html.
  const EmbeddedFile* file = find_embedded_file(path ? path : "/");
  if (!file) {
    finish(request, 404, "Not found", "text/plain; charset=utf-8");
    return;
  }
  std::optional<std::string> content = decompress(*file);
  if (!content) {
    finish(request, 500, "Corrupt embedded file", "text/plain; charset=utf-8");
    return;
  }
  // The temporary string gives the type a terminating null and lives until finish has returned.
  finish(request, 200, std::move(*content), std::string(mime_type_for(file->path)).c_str());
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace tolvanrik::platform
