/*
 * Runs a caller's script in a window's page for the test automation socket and hands back its JSON
 * value through a callback. run_script posts a task to the main thread, which checks `wanted`, the
 * window and whether its page load has started, then calls the script at once or parks it in the
 * window's after_load list until the load ends. One shared ScriptReply travels through the post,
 * the after_load closure and WebKit's async call.
 */
#include <memory>
#include <utility>

#include "base/json.h"
#include "shell/gtk/gtk_shell_impl.h"

namespace harlowmere::platform {

namespace {

// Answers exactly once: a script whose task the shell dropped at exit, or
// whose page went away, still gets an answer.
struct ScriptReply {
  std::function<void(base::Result<nlohmann::json>)> done;
  void answer(base::Result<nlohmann::json> result) {
    // Clearing `done` before calling it makes every later answer, including the destructor's, do
    // nothing.
    if (auto f = std::exchange(done, nullptr)) f(std::move(result));
  }
  // When the last holder drops the reply unanswered (task dropped at exit, or `wanted` said no),
  // the caller still hears that the shell stopped.
  ~ScriptReply() { answer(base::Result<nlohmann::json>::failure(gtk::shell_stopped().error())); }
};

void on_script_finished(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the heap shared_ptr made for the async call, so this call's hold on
  // the reply ends on return.
  std::unique_ptr<std::shared_ptr<ScriptReply>> reply(
      static_cast<std::shared_ptr<ScriptReply>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (!value) {
    std::string why = error ? error->message : "no reason given";
    if (error) g_error_free(error);
    (*reply)->answer(base::Result<nlohmann::json>::failure("The page's script failed: " + why));
    return;
  }
  // Undefined becomes null, and so does text the parse discards.
  nlohmann::json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) {
      out = base::parse_json(text);
      g_free(text);
    }
    if (out.is_discarded()) out = nullptr;
  }
  g_object_unref(value);
  (*reply)->answer(base::Result<nlohmann::json>(std::move(out)));
}

}  // namespace

void GtkShell::run_script(const std::string& label, std::string body,
                          std::function<void(base::Result<nlohmann::json>)> done,
                          std::function<bool()> wanted) {
  auto reply = std::make_shared<ScriptReply>();
  reply->done = std::move(done);
  impl_->post(
      [impl = impl_.get(), label, body = std::move(body), reply, wanted = std::move(wanted)] {
        if (wanted && !wanted()) return;
        auto* window = impl->find(label);
        if (!window) {
          reply->answer(base::Result<nlohmann::json>::failure(gtk::no_window(label).error()));
          return;
        }
        // A script would start the page process that a hidden window's first
        // show is meant to start.
        if (!window->load_started) {
          reply->answer(base::Result<nlohmann::json>::failure(
              "The page of the window \"" + label +
              "\" has not loaded yet: it loads when the window is first shown."));
          return;
        }
        auto call = [view = window->view, label, body, reply](bool page_there) {
          if (!page_there) {
            reply->answer(base::Result<nlohmann::json>::failure(
                "The page of the window \"" + label +
                "\" was let go while the window was hidden: show the window to load it again."));
            return;
          }
          webkit_web_view_call_async_javascript_function(
              view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
              nullptr, &on_script_finished, new std::shared_ptr<ScriptReply>(reply));
        };
        // A script run during a load would land in the blank page the load replaces; after_load
        // runs it with false instead when the page is let go first.
        if (webkit_web_view_is_loading(window->view)) {
          window->after_load.push_back(std::move(call));
        } else {
          call(true);
        }
      });
}

}  // namespace harlowmere::platform
