/*
 * Answers the web view's requests for the interface from an in-memory asset table. Registration
 * gives WebKit a small record pointing at the table and the policy, and each request comes back to
 * the handler with that record. The handler checks the host, looks up the path and finishes the
 * request with either a 200 response or an error.
 */
#include "desktop/interface_scheme.hpp"

#include "base/diag.hpp"
#include "desktop/gobject_ptr.hpp"

#include <libsoup/soup.h>

#include <string>

namespace tessalytack::desktop {
namespace {

// Borrows both objects. WebKit deletes this record through the destroy function given at
// registration, but not what it points to.
struct SchemeData {
  const interface::AssetTable* table;
  const std::vector<interface::CspDirective>* policy;
};

// WebKit does not take over the error, so the local handle frees it. The page sees only this
// general message; the asset's path goes to the diagnostics.
void fail(WebKitURISchemeRequest* request, const char* message) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* data = static_cast<const SchemeData*>(user_data);
  // Only tack://localhost is the interface; any other host would be an origin of its own.
  GCharPtr host;
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
    // The host string belongs to the parsed URI, so it is copied before that is released. An
    // address that fails to parse leaves `host` null and is refused below.
    host.reset(g_strdup(g_uri_get_host(uri)));
    g_uri_unref(uri);
  }
  if (!host || std::string_view(host.get()) != "localhost") {
    fail(request, "unknown interface host");
    return;
  }

  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = interface::serve_asset(*data->table, path ? path : "", *data->policy);
  if (!served) {
    diag("the interface asset {} cannot be served", served.error().path);
    fail(request, "interface asset unavailable");
    return;
  }

  // Moved to the heap so that the bytes can point into it without copying the asset. The string is
  // deleted when the last reference to the bytes goes, which may be after this function returns,
  // because the stream holds one too.
  auto* body = new std::string(std::move(served->body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, body));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  // Copied to get the terminating null that the C calls need.
  const std::string content_type(served->content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // The header is sent only for assets that serve_asset returns with a policy.
  if (served->policy)
    soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

} // namespace

void register_interface_scheme(WebKitWebContext* context, const interface::AssetTable& table,
                               const std::vector<interface::CspDirective>& policy) {
  const std::string scheme(interface::kInterfaceScheme);
  auto* data = new SchemeData{&table, &policy};
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, data,
                                         [](gpointer pointer) { delete static_cast<SchemeData*>(pointer); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure lets the page count as a secure context like https; CORS-enabled lets requests to the
  // scheme take part in cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace tessalytack::desktop
