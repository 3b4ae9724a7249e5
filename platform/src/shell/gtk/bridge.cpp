/*
 * Carries messages between the GTK shell's web pages and the program. handle_message accepts
 * messages only from our pages and parses their JSON. An "invoke" goes to the IPC router, and its
 * WebKit reply waits in the window's pending map until deliver answers it on the main thread. A
 * named operation passes the permission check and runs from the operations table at once. emit_now
 * and channel_now push events and Base64 channel bytes into pages through window.__hmShellReceive.
 * Each pending reply holds references to the reply and the JS context, which answer_reply or
 * drop_reply releases before nulling the pointers.
 */
#include <cmath>
#include <map>

#include "base/json.h"
#include "shell/gtk/gtk_shell_impl.h"

namespace harlowmere::platform {

namespace gtk {

// A successful answer reaches the page as a JSON string built in the reply's own context.
// Afterwards both references are dropped and the pointers nulled, so a later drop_reply on the
// same entry does nothing.
void answer_reply(PendingReply& pending, const IpcAnswer& answer) {
  if (answer) {
    JSCValue* text = jsc_value_new_string(pending.context, dump(answer.value()).c_str());
    webkit_script_message_reply_return_value(pending.reply, text);
    g_object_unref(text);
  } else {
    webkit_script_message_reply_return_error_message(pending.reply, answer.error().c_str());
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
  pending.reply = nullptr;
  pending.context = nullptr;
}

void drop_reply(PendingReply& pending) {
  // The null checks let this run on an entry that answer_reply has already released.
  if (pending.reply) webkit_script_message_reply_unref(pending.reply);
  if (pending.context) g_object_unref(pending.context);
  pending.reply = nullptr;
  pending.context = nullptr;
}

}  // namespace gtk

namespace {

using Window = GtkShell::Impl::Window;

std::string base64(const std::string& bytes) {
  // g_base64_encode returns newly allocated memory that must be freed with g_free, hence the copy
  // into a std::string.
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

std::optional<GdkWindowEdge> edge_named(const std::string& name) {
  // Names match exactly and case-sensitively; anything else, including an empty name, gives none.
  static const std::map<std::string, GdkWindowEdge> kEdges = {
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"North", GDK_WINDOW_EDGE_NORTH},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"West", GDK_WINDOW_EDGE_WEST},
      {"East", GDK_WINDOW_EDGE_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
      {"South", GDK_WINDOW_EDGE_SOUTH},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
  };
  auto found = kEdges.find(name);
  if (found == kEdges.end()) return std::nullopt;
  return found->second;
}

// One call of a bridge operation: the window whose page made it, the
// operation's name and its arguments.
struct Operation {
  // Operation holds only references. It lives for one call of operate, whose window, name and
  // arguments outlive it.
  Window& window;
  const std::string& op;
  const nlohmann::json& args;

  GtkWindow* gtk_window() const { return GTK_WINDOW(window.widget); }
  int scale() const { return GtkShell::Impl::scale_of(window); }
  // A key of the wrong JSON type counts as absent: {"x":"5"} gives no number for x.
  std::optional<double> number(const char* key) const {
    auto found = args.find(key);
    if (found == args.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
  }
  std::optional<std::string> text(const char* key) const {
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  }
  IpcAnswer needs(const std::string& what) const {
    return IpcAnswer::failure("\"" + op + "\" needs " + what + ".");
  }
};

// Operations with nothing to return answer JSON null.
const nlohmann::json kDone = nullptr;

IpcAnswer listen(const Operation& call) {
  // listen and unlisten only check that the event is named. Nothing is registered here, and
  // emit_now sends to every page of ours either way.
  if (!call.text("event")) return call.needs("the event's name");
  return kDone;
}

IpcAnswer emit_event(const Operation& call) {
  auto event = call.text("event");
  if (!event) return call.needs("the event's name");
  std::optional<std::string> target;
  // event.emitTo sends only to the labelled window; for event.emit the target stays unset and
  // emit_now sends to every window.
  if (call.op == "event.emitTo") {
    target = call.text("label");
    if (!target) return call.needs("a window label");
  }
  // A missing payload is sent as null.
  call.window.impl->emit_now(*event, call.args.value("payload", nlohmann::json(nullptr)), target);
  return kDone;
}

IpcAnswer hide(const Operation& call) {
  call.window.impl->hide_window(call.window);
  return kDone;
}

IpcAnswer scale_factor(const Operation& call) { return nlohmann::json(call.scale()); }

IpcAnswer inner_size(const Operation& call) {
  int width = 0, height = 0;
  gtk_window_get_size(call.gtk_window(), &width, &height);
  // gtk_window_get_size reports logical pixels, and the scale turns them into physical ones: 800
  // by 600 at scale 2 answers width 1600, height 1200.
  const int scale = call.scale();
  return nlohmann::json{{"height", height * scale}, {"width", width * scale}};
}

IpcAnswer outer_position(const Operation& call) {
  const WindowInfo info = call.window.impl->info_of(call.window);
  return nlohmann::json{{"x", info.x}, {"y", info.y}};
}

IpcAnswer current_monitor(const Operation& call) {
  GdkMonitor* monitor = GtkShell::Impl::monitor_of(call.window);
  // A window without a monitor answers null. Otherwise the geometry is multiplied by the monitor's
  // own scale, as inner_size does with the window's.
  if (!monitor) return kDone;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return nlohmann::json{{"name", model ? nlohmann::json(model) : nlohmann::json(nullptr)},
                        {"position", {{"x", area.x * scale}, {"y", area.y * scale}}},
                        {"scaleFactor", scale},
                        {"size", {{"height", area.height * scale}, {"width", area.width * scale}}}};
}

IpcAnswer set_size(const Operation& call) {
  auto width = call.number("width");
  auto height = call.number("height");
  // Values below 1 are refused; the others are rounded to the nearest integer, so 300.6 becomes
  // 301.
  if (!width || !height || *width < 1 || *height < 1) return call.needs("a width and a height");
  gtk_window_resize(call.gtk_window(), static_cast<int>(std::lround(*width)),
                    static_cast<int>(std::lround(*height)));
  return kDone;
}

IpcAnswer set_position(const Operation& call) {
  auto x = call.number("x");
  auto y = call.number("y");
  if (!x || !y) return call.needs("x and y");
  // x and y are divided by the scale before the move: x 1001 at scale 2 is 500.5, which lround
  // rounds to 501.
  const int scale = call.scale();
  gtk_window_move(call.gtk_window(), static_cast<int>(std::lround(*x / scale)),
                  static_cast<int>(std::lround(*y / scale)));
  return kDone;
}

IpcAnswer start_dragging(const Operation& call) {
  std::optional<GdkWindowEdge> edge;
  if (call.op == "window.startResizeDragging") {
    // A missing or non-text direction looks up an empty name and is refused like an unknown one.
    edge = edge_named(call.text("direction").value_or(""));
    if (!edge) return call.needs("a direction such as \"SouthEast\"");
  }
  GdkDisplay* display = gtk_widget_get_display(call.window.widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  // The drag starts at the pointer's current root-window position, read from the display's default
  // seat, with button 1 as the held button.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  if (edge) {
    gtk_window_begin_resize_drag(call.gtk_window(), *edge, 1, x, y, GDK_CURRENT_TIME);
  } else {
    gtk_window_begin_move_drag(call.gtk_window(), 1, x, y, GDK_CURRENT_TIME);
  }
  return kDone;
}

using OperationBody = IpcAnswer (*)(const Operation&);

const std::map<std::string_view, OperationBody>& operations() {
  // Each name pair shares one body, which tells the two names apart by call.op.
  static const std::map<std::string_view, OperationBody> kOperations = {
      {"event.listen", &listen},
      {"event.unlisten", &listen},
      {"event.emit", &emit_event},
      {"event.emitTo", &emit_event},
      {"window.hide", &hide},
      {"window.scaleFactor", &scale_factor},
      {"window.innerSize", &inner_size},
      {"window.outerPosition", &outer_position},
      {"window.currentMonitor", &current_monitor},
      {"window.setSize", &set_size},
      {"window.setPosition", &set_position},
      {"window.startDragging", &start_dragging},
      {"window.startResizeDragging", &start_dragging},
  };
  return kOperations;
}

void call_page(Window& window, const char* body, GVariant* arguments) {
  // No cancellable and no callback are given, so the page function's result and any error are
  // ignored.
  webkit_web_view_call_async_javascript_function(window.view, body, -1, arguments, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace

void GtkShell::Impl::handle_message(Window& window, JSCValue* value,
                                    WebKitScriptMessageReply* reply) {
  // js is the context the message came from; answers given now and answers parked for later build
  // their strings in it.
  JSCContext* js = jsc_value_get_context(value);
  auto refuse = [&](const std::string& sentence) {
    webkit_script_message_reply_return_error_message(reply, sentence.c_str());
  };
  auto give = [&](const nlohmann::json& answer) {
    JSCValue* text = jsc_value_new_string(js, gtk::dump(answer).c_str());
    webkit_script_message_reply_return_value(reply, text);
    g_object_unref(text);
  };
  // Only our own pages speak for the window and its grants.
  if (!gtk::is_our_page(webkit_web_view_get_uri(window.view))) {
    refuse("This page may not use Harlowmere Local.");
    return;
  }
  nlohmann::json message;
  // A message that is not a JS string leaves message null. The object check below refuses it with
  // the same sentence as text that does not parse to an object.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = base::parse_json(text);
    g_free(text);
  }
  if (!message.is_object()) {
    refuse("Harlowmere Local could not read the page's message.");
    return;
  }
  // A string "invoke" takes precedence over "op". It is answered later, so this function returns
  // without replying.
  if (auto command = message.find("invoke"); command != message.end() && command->is_string()) {
    invoke(window, command->get<std::string>(), message.value("args", nlohmann::json::object()),
           reply, js);
    return;
  }
  auto op = message.find("op");
  if (op == message.end() || !op->is_string()) {
    refuse("Harlowmere Local could not read the page's message.");
    return;
  }
  const std::string name = op->get<std::string>();
  // Permission is checked per window label and operation name before the name is looked up. A
  // forbidden name is therefore refused as forbidden even if no such operation exists.
  if (!options.permissions->allows_operation(window.label, name)) {
    refuse("The " + window.label + " window may not use \"" + name + "\".");
    return;
  }
  IpcAnswer answer = operate(window, name, message.value("args", nlohmann::json::object()));
  if (answer) {
    give(answer.value());
  } else {
    refuse(answer.error());
  }
}

void GtkShell::Impl::invoke(Window& window, const std::string& command, nlohmann::json args,
                            WebKitScriptMessageReply* reply, JSCContext* js) {
  // Ids come from one counter shared by all windows. The reply and context are referenced so they
  // survive this handler, and the pending entry is stored before the call is submitted so deliver
  // can find it by label and id.
  const std::uint64_t id = next_call++;
  gtk::PendingReply pending;
  pending.reply = webkit_script_message_reply_ref(reply);
  pending.context = JSC_CONTEXT(g_object_ref(js));
  pending.command = command;
  window.pending.emplace(id, pending);
  const std::string label = window.label;
  // Answers come from the dispatcher thread (or at once when refused); the
  // reply may be answered on the main thread only.
  IpcCall call(command, std::move(args), label, [this, label, id](IpcAnswer answer) {
    // The answer is posted with the label, not the Window. If the window is gone by then, deliver
    // finds nothing and drops the answer.
    post([this, label, id, answer = std::move(answer)] { deliver(label, id, answer); });
  });
  if (!router) {
    // Without a router the call is refused at once with the no-command sentence for this command.
    call.answer(IpcAnswer::failure(no_command_text(command)));
    return;
  }
  router->submit(std::move(call));
}

void GtkShell::Impl::deliver(const std::string& label, std::uint64_t id, const IpcAnswer& answer) {
  Window* window = find(label);
  // An answer is dropped when its window is no longer found or its id is no longer pending, for
  // example after cancel_pending_calls cleared it.
  if (!window) return;
  auto found = window->pending.find(id);
  if (found == window->pending.end()) return;
  gtk::answer_reply(found->second, answer);
  window->pending.erase(found);
}

IpcAnswer GtkShell::Impl::operate(Window& window, const std::string& op,
                                  const nlohmann::json& args) {
  auto found = operations().find(op);
  if (found == operations().end()) {
    return IpcAnswer::failure("Harlowmere Local has no operation \"" + op + "\".");
  }
  return found->second(Operation{window, op, args});
}

void GtkShell::Impl::emit_now(const std::string& event, const nlohmann::json& payload,
                              const std::optional<std::string>& label) {
  // The payload is serialized once, and the same text goes to every window.
  const std::string text = gtk::dump(payload);
  for (auto& [name, window] : windows) {
    if (label && *label != name) continue;
    // Windows showing a page that is not ours are skipped, the same check handle_message applies
    // to incoming messages.
    if (!gtk::is_our_page(webkit_web_view_get_uri(window->view))) continue;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", event.c_str());
    g_variant_dict_insert(&dict, "text", "s", text.c_str());
    // name and text arrive as the function's arguments. A page without window.__hmShellReceive
    // ignores the event.
    call_page(*window,
              "const r = window.__hmShellReceive; if (r) r.event(name, text); return null;",
              g_variant_dict_end(&dict));
  }
}

void GtkShell::Impl::channel_now(const ChannelRef& channel, const std::string& bytes) {
  Window* window = find(channel.window);
  if (!window || !gtk::is_our_page(webkit_web_view_get_uri(window->view))) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  // The id is sent as a double, the JavaScript number type.
  g_variant_dict_insert(&dict, "id", "d", static_cast<double>(channel.id));
  g_variant_dict_insert(&dict, "data", "s", base64(bytes).c_str());
  call_page(*window, "const r = window.__hmShellReceive; if (r) r.channel(id, data); return null;",
            g_variant_dict_end(&dict));
}

void GtkShell::Impl::cancel_pending_calls() {
  for (auto& [label, window] : windows) {
    for (auto& [id, pending] : window->pending) {
      // Each pending call gets the cancelled sentence for its command, which releases its
      // references, and then the map is cleared.
      gtk::answer_reply(pending, IpcAnswer::failure(cancelled_text(pending.command)));
    }
    window->pending.clear();
  }
}

// --- GtkShell's bridge calls ------------------------------------------------

void GtkShell::set_ipc_router(std::shared_ptr<IpcRouter> router) {
  impl_->router = std::move(router);
}

void GtkShell::emit(const std::string& event, const nlohmann::json& payload,
                    const std::optional<std::string>& label) {
  // emit and send_channel copy their arguments into the posted task, which calls the matching _now
  // function on the main thread, where the web views are touched.
  impl_->post(
      [impl = impl_.get(), event, payload, label] { impl->emit_now(event, payload, label); });
}

void GtkShell::send_channel(const ChannelRef& channel, std::string bytes) {
  impl_->post([impl = impl_.get(), channel, bytes = std::move(bytes)] {
    impl->channel_now(channel, bytes);
  });
}

}  // namespace harlowmere::platform
