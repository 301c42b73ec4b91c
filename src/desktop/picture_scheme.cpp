/*
 * Serves the web view's picture requests from the program's own picture code. serve_request passes
 * the path on together with a callback; the callback packs the answer into a Pending and queues
 * finish_on_main, which builds the WebKit response on the main loop. A reference taken in
 * serve_request keeps the request alive across that gap.
 */
#include "desktop/picture_scheme.hpp"

#include "desktop/gobject_ptr.hpp"
#include "pictures/picture_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

namespace tessalytack::desktop {
namespace {

// Borrowed pointers only; the web context owns this struct and deletes it through the destroy
// function given at registration.
struct SchemeData {
  commands::States* states;
  pictures::PictureBuilds* builds;
  io::Runtime* runtime;
};

// An answer on its way back to the main thread, with the request it finishes.
struct Pending {
  GObjectPtr<WebKitURISchemeRequest> request;
  pictures::PictureAnswer answer;
};

gboolean finish_on_main(gpointer data) {
  // Takes ownership back from the raw pointer, so the Pending and its request reference are
  // released on return.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  pictures::PictureAnswer& answer = pending->answer;
  // The body moves to the heap and is wrapped without copying. The stream holds the bytes, so the
  // string is deleted with their last reference, which may be after this function returns.
  auto* body = new std::string(std::move(answer.body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, body));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    // The comparison is case-sensitive. A match sets the response's content type and is still
    // appended to the headers like the others.
    if (name == "Content-Type")
      webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(pending->request.get(), response.get());
  // One-shot: a second run would use the Pending that was just deleted.
  return G_SOURCE_REMOVE;
}

void serve_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* data = static_cast<const SchemeData*>(user_data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The cache is looked up anew for each request, so one added to the states after registration is
  // found.
  pictures::answer_picture_request(
      *data->runtime, *data->builds, data->states->find<pictures::PictureCache>(), path ? path : "",
      [request = GObjectPtr<WebKitURISchemeRequest>::retain(request)](pictures::PictureAnswer answer) mutable {
        // g_idle_add may be called from any thread and runs the function on the default main
        // context. The request reference is moved out here, so the callback is good for one
        // answer.
        g_idle_add(finish_on_main, new Pending{std::move(request), std::move(answer)});
      });
}

} // namespace

void register_picture_scheme(WebKitWebContext* context, commands::States& states, pictures::PictureBuilds& builds,
                             io::Runtime& runtime) {
  const std::string scheme(pictures::picture_scheme);
  auto* data = new SchemeData{&states, &builds, &runtime};
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, data,
                                         [](gpointer pointer) { delete static_cast<SchemeData*>(pointer); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages loaded from a secure origin can then show these pictures without counting as mixed
  // content.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

} // namespace tessalytack::desktop
