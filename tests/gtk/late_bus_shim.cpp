// Preloaded into the shell driver: the first g_bus_get made from outside
// GIO (the tray indicator's own connection) completes a second and a half
// late, so the tray host's name is heard of before the indicator has a bus.
// That is the order a loaded machine can produce now and then.

#include <dlfcn.h>
#include <gio/gio.h>

namespace {

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

struct Late {
  GBusType type;
  GCancellable* cancellable;  // a reference of its own, or null
  GAsyncReadyCallback callback;
  gpointer data;
};

BusGet real_bus_get() { return reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get")); }

gboolean ask_now(gpointer data) {
  auto* late = static_cast<Late*>(data);
  real_bus_get()(late->type, late->cancellable, late->callback, late->data);
  if (late->cancellable) g_object_unref(late->cancellable);
  delete late;
  return G_SOURCE_REMOVE;
}

bool delayed_once = false;

}  // namespace

extern "C" __attribute__((visibility("default"))) void g_bus_get(GBusType type,
                                                                 GCancellable* cancellable,
                                                                 GAsyncReadyCallback callback,
                                                                 gpointer data) {
  if (delayed_once) return real_bus_get()(type, cancellable, callback, data);
  delayed_once = true;
  if (cancellable) g_object_ref(cancellable);
  g_timeout_add(1500, ask_now, new Late{type, cancellable, callback, data});
}
