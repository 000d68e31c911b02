/*
 * Connects the scheme rules to WebKit. serve answers each scheme request from the program's
 * embedded resources, adding the content policy and type headers. decide keeps a view's
 * navigations on its own origin. serve_page_files registers serve on a web context;
 * keep_on_own_page hooks decide and refuses new views on one web view.
 */
#include "app_scheme_webkit.hpp"

#include <optional>

#include <gio/gio.h>

#include "app_scheme.hpp"

namespace quelvara_desktop_lib::app_scheme_webkit {
namespace {

// Takes ownership of error: WebKit finishes the request with it, then it is freed. Callers
// therefore pass a fresh GError and never touch it afterwards.
void finish_with_error(WebKitURISchemeRequest* request, GError* error) {
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null URI or path is answered like an off-origin address, with G_IO_ERROR_NOT_FOUND.
  const auto file = uri != nullptr && path != nullptr ? app_scheme::file_for(uri, path) : std::nullopt;
  if (!file) {
    finish_with_error(request, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    return;
  }
  GError* error = nullptr;
  // On failure GLib fills error, which goes straight to the request, for instance for a path under
  // the folder that the build did not embed.
  GBytes* bytes = g_resources_lookup_data(file->resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (bytes == nullptr) {
    finish_with_error(request, error);
    return;
  }
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  // The stream reads from bytes, and the byte count taken from bytes gives the response its
  // length.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, file->content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", app_scheme::kContentPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // With nosniff, WebKit goes by the header alone: without it a stylesheet
  // loads with no rules, whatever set_content_type said.
  soup_message_headers_append(headers, "Content-Type", file->content_type);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The local references are released only after the request has been finished with the response.
  g_object_unref(response);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Requests for a new window, such as target=_blank links, are dropped rather than opened.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A navigation with no URI is ignored, just like an off-origin one. Returning TRUE tells
    // WebKit the decision has been made.
    if (uri != nullptr && app_scheme::may_navigate_to(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  return FALSE;  // responses: WebKit's own rules
}

}  // namespace

void serve_page_files(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, app_scheme::kScheme, serve, nullptr, nullptr);
  // Registered as secure, the scheme's pages count as a secure origin to WebKit.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        app_scheme::kScheme);
}

void keep_on_own_page(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide), nullptr);
  // The unary + turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // needs. Returning nullptr means no view is created.
  g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;  // no new windows
                   }),
                   nullptr);
}

}  // namespace quelvara_desktop_lib::app_scheme_webkit
