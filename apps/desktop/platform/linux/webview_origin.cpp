#include "webview_origin.hpp"

#include "platform/log.hpp"

namespace tolvera::platform::linux_backend {
namespace {

constexpr std::string_view kLogTarget = "tolvera_platform::windows";

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const AppContext*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto served = (uri && is_app_origin(uri)) ? serve_embedded(context, path ? path : "/")
                                            : std::unexpected(ServeError::NotFound);
  int status = 200;
  std::string body;
  std::string type;
  if (served) {
    body = std::move(served->bytes);
    type = served->mime_type;
  } else {
    status = 404;
    body = served.error() == ServeError::NotFound ? "not found" : "damaged page file";
    type = "text/plain";
    if (served.error() == ServeError::Corrupt)
      log::error(kLogTarget, "embedded page file {} does not decode", path ? path : "/");
  }
  const gssize size = static_cast<gssize>(body.size());
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                        status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kAppOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto& config = *static_cast<const WindowConfig*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  const bool app_window = is_app_origin(window_address(config));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    if (is_http_url(uri)) open_externally(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!app_window && config.on_navigate) {
    const NavigationVerdict verdict = config.on_navigate(uri);
    if (verdict == NavigationVerdict::Allow && !is_app_origin(uri)) return FALSE;
    if (verdict == NavigationVerdict::OpenExternally && is_http_url(uri)) open_externally(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!app_window) {
    // A remote page may move between http(s) addresses, never into the app origin.
    if (is_http_url(uri) || uri == "about:blank") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_app_origin(uri) || uri == "about:blank" || uri == "about:srcdoc") return FALSE;
  // App windows never leave the origin; a followed web link opens in the system browser.
  if (is_http_url(uri) && webkit_navigation_action_is_user_gesture(action)) open_externally(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (is_http_url(uri)) open_externally(uri);
  return nullptr;
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  const auto& config = *static_cast<const WindowConfig*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  if (config.on_media_permission && uri && !is_app_origin(uri) &&
      WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    // Granted or left to the web view's own default; never denied outright here.
    if (!config.on_media_permission(uri)) return FALSE;
    webkit_permission_request_allow(request);
    return TRUE;
  }
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allow = uri && is_app_origin(uri) && webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    allow = uri && is_app_origin(uri);
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

}  // namespace

bool is_http_url(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

void open_externally(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    log::warn(kLogTarget, "could not open {}: {}", uri, error ? error->message : "?");
    if (error) g_error_free(error);
  }
}

void serve_app_origin(WebKitWebContext* web_context, const AppContext& context) {
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &on_scheme_request,
                                         const_cast<AppContext*>(&context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void guard_navigation(WebKitWebView* view, const WindowConfig* config) {
  auto* data = const_cast<WindowConfig*>(config);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), data);
  g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission), data);
  g_signal_connect(view, "create", G_CALLBACK(&on_create), data);
}

}  // namespace tolvera::platform::linux_backend
