#include <string>

#include "shell/gtk/bridge_script.h"
#include "shell/gtk/gtk_shell_impl.h"
#include "system/child_process.h"

namespace harlowmere::platform {

namespace {

using Window = GtkShell::Impl::Window;

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<AssetFile> file;
  if (gtk::is_our_page(uri) && path != nullptr) {
    file = load_asset(impl->options.assets, std::string_view(path).empty() ? "/" : path);
  }
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                "%s is not part of Harlowmere Local.", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::size_t size = file->bytes.size();
  GBytes* bytes = g_bytes_new(file->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string mime = file->content_type.substr(0, file->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              impl->options.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Our windows show our pages only: a foreign page would hold the
      // window's grants.
      if (gtk::is_our_page(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* window = static_cast<Window*>(data);
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // The overlay's microphone source; nothing else asks, nothing else gets.
    allow = window->label == "overlay" && webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media);
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// The pages show their own dialogs; the engine's are never shown.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->impl->handle_message(*window, value, reply);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* window = static_cast<Window*>(data);
  auto tasks = std::exchange(window->after_load, {});
  for (auto& task : tasks) task(true);
  window->impl->page_loaded(*window);
}

void add_user_script(WebKitUserContentManager* content, const std::string& source) {
  static const char* const kAllowed[] = {"harlowmere://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// One content manager per window: the message signal does not say which
// view sent it, so the manager tells the window.
WebKitUserContentManager* make_content(Window& window, const std::string& init_script) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::hmShell",
                   G_CALLBACK(on_script_message), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "hmShell",
                                                                         nullptr);
  add_user_script(content, gtk::kBridgeScript);
  if (!init_script.empty()) add_user_script(content, init_script);
  return content;
}

// What a page process or the network process may hold before it lets go of
// what it can (from a third of it on, harder from a half).
constexpr guint kProcessMemoryLimitMb = 160;

WebKitSettings* make_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  return settings;
}

}  // namespace

void GtkShell::Impl::make_web_context() {
  // WebKit keeps nothing under the user's home: its data and cache folders
  // sit under our data folder.
  const std::string data = (options.data_folder / "webkit" / "data").string();
  const std::string cache = (options.data_folder / "webkit" / "cache").string();
  // Our pages are a few small documents: Skia's processor painting draws them
  // without the graphics driver's shaders and buffers in every page process
  // (half its memory under a software renderer, and its first paint); the
  // windows are still composited, which a transparent overlay needs. A value
  // the user set wins.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // What follows is for the web engine's processes, which inherit it; the
  // engines and tools we start do not get it. A value the user set wins.
  //
  // The software renderer and the page's painters allocate the composited
  // page's tiles and frames, a megabyte each, through malloc, which keeps
  // them once freed and the process never shrinks: the overlay grows to fit
  // its Settings and kept 17 to 19 MB after they closed. Blocks from 128 kB up
  // get pages of their own, handed back when freed (malloc starts at this
  // size and raises it as blocks are freed, which is what kept them).
  set_environment_for_libraries("MALLOC_MMAP_THRESHOLD_", "131072");
  // Our pages' scripts are small and mostly wait on events: JavaScriptCore's
  // interpreter alone runs them (the captioning overlay's process takes some
  // 1.5 % of a core more) without its compilers' code, threads and memory
  // (some 10 MB of that process).
  set_environment_for_libraries("JSC_useJIT", "0");
  // Caches, fonts and collected garbage are let go once a process passes a
  // share of this; the engine's default is the machine's memory (up to 3 GB).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kProcessMemoryLimitMb);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  // Every page is our own, served from memory: nothing is worth caching.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  const std::string scheme(gtk::kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_asset_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

bool GtkShell::Impl::has_asset(std::string_view path) const {
  for (const auto& asset : options.assets) {
    if (asset.path == path) return true;
  }
  return false;
}

void GtkShell::Impl::make_view(Window& window, const WindowSpec& spec) {
  window.content = make_content(window, spec.init_script);
  WebKitSettings* settings = make_settings();
  // An opaque window's page draws into shared memory that the shell copies:
  // no OpenGL context in either process, whose set-up under a software
  // renderer kept a newly shown panel blank for seconds, and a page process
  // a third smaller. A transparent window needs compositing, or its
  // see-through background is not cleared between frames.
  if (!spec.transparent) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // WebKitGTK's default autoplay policy holds an audio context suspended
  // until a fresh user gesture, so the overlay's Start from its shortcut, or
  // after awaiting the engine, would never get its audio running. These
  // windows show only the application's own pages.
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", window.content, "settings",
                                             settings, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(window.view, "create", G_CALLBACK(on_create), &window);
  g_signal_connect(window.view, "permission-request", G_CALLBACK(on_permission_request), &window);
  g_signal_connect(window.view, "script-dialog", G_CALLBACK(on_script_dialog), &window);
  g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
}

}  // namespace harlowmere::platform
