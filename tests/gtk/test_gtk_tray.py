"""The tray icon and the global shortcut of the GTK shell. Runs under
dbus-run-session on Xvfb: a fake StatusNotifierWatcher on the private bus
stands in for the desktop's tray host."""

import os
import sys
import threading

import pytest
from gi.repository import Gio, GLib

sys.path.insert(0, os.path.dirname(__file__))
import xtools  # noqa: E402
from driver import Driver  # noqa: E402

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""


class FakeWatcher:
    """Owns org.kde.StatusNotifierWatcher and records the items that register."""

    def __init__(self, refusals=0, answer_after=0):
        # The first `refusals` registrations get an error, as from a host that
        # is not ready: the icon must still reach it.
        self.refusals = refusals
        # Seconds before a registration is answered, as from a busy host; None
        # for a host that never answers.
        self.answer_after = answer_after
        self.calls = []
        self.unanswered = []
        self.items = []
        self.registered = threading.Event()
        self.owned = threading.Event()
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        assert self.owned.wait(10), "the fake watcher could not own its name"

    def _run(self):
        self.context.push_thread_default()
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        registration = bus.register_object("/StatusNotifierWatcher", info, self._call,
                                           self._get, None)
        owner = Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                               Gio.BusNameOwnerFlags.NONE,
                                               lambda *a: self.owned.set(), None)
        self.loop.run()
        # The bus is this process's own, shared by the next watcher.
        Gio.bus_unown_name(owner)
        bus.unregister_object(registration)

    def _call(self, connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            self.calls.append((sender, params.unpack()[0]))
            if self.answer_after is None:
                self.unanswered.append(invocation)
                return
            if self.answer_after:
                late = GLib.timeout_source_new_seconds(self.answer_after)
                late.set_callback(lambda *_: self._register(sender, params, invocation))
                late.attach(self.context)
                return
            if self.refusals > 0:
                self.refusals -= 1
                invocation.return_dbus_error("org.kde.StatusNotifierWatcher.Error.NotReady",
                                             "The tray host is not ready.")
                return
            self._register(sender, params, invocation)
            return
        invocation.return_value(None)

    def _register(self, sender, params, invocation):
        self.items.append((sender, params.unpack()[0]))
        self.registered.set()
        invocation.return_value(None)
        return GLib.SOURCE_REMOVE

    def _get(self, connection, sender, path, interface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", [i[1] for i in self.items]),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    def stop(self):
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, self.loop.quit)
        self.thread.join(5)


def labels(layout, found):
    """(id, label) of every entry of a dbusmenu layout, depth first."""
    item_id, properties, children = layout
    if "label" in properties:
        found.append((item_id, properties["label"]))
    for child in children:
        labels(child, found)
    return found


@pytest.fixture
def watcher():
    assert os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "run under dbus-run-session"
    w = FakeWatcher()
    yield w
    w.stop()


def test_the_tray_item_registers_shows_its_menu_and_reports_clicks(watcher):
    driver = Driver()
    try:
        answer = driver.request({"tray": {
            "id": "harlowmere-test", "tooltip": "Harlowmere Local: services on", "title": "",
            "menu": [{"id": "status", "text": "Services on port 8780"}, {},
                     {"id": "lan", "text": "Allow the local network", "checked": True},
                     {"id": "open", "text": "Open the setup panel",
                      "accelerator": "Ctrl+Alt+Z"}]}})
        assert answer == {"ok": None}
        assert watcher.registered.wait(30), \
            "no item registered with the watcher; the driver said:\n" + driver.log_tail()
        sender, item = watcher.items[0]
        path = item if item.startswith("/") else "/StatusNotifierItem"
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

        def prop(name):
            reply = bus.call_sync(sender, path, "org.freedesktop.DBus.Properties", "Get",
                                  GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                                  None, Gio.DBusCallFlags.NONE, 5000, None)
            return reply.unpack()[0]

        assert prop("Title") == "Harlowmere Local: services on"
        menu_path = prop("Menu")
        revision, layout = bus.call_sync(
            sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000,
            None).unpack()
        entries = labels(layout, [])
        names = [label for _, label in entries]
        assert names == ["Services on port 8780", "Allow the local network",
                         "Open the setup panel"], entries
        open_id = dict((label, item_id) for item_id, label in entries)["Open the setup panel"]
        bus.call_sync(sender, menu_path, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (open_id, "clicked", GLib.Variant("s", ""), 0)),
                      None, Gio.DBusCallFlags.NONE, 5000, None)
        driver.expect(lambda m: m.get("menu") == "open", "the click to reach the handler")

        # The accelerator is shown beside its item, not in its text.
        def layout():
            return bus.call_sync(
                sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000,
                None).unpack()[1]

        def properties(label):
            for child in layout()[2]:
                if child[1].get("label") == label:
                    return child[1]
            return None

        assert properties("Open the setup panel").get("shortcut") == [["Control", "Alt", "z"]]

        # One item changes in place; the tooltip shows as the indicator's title.
        assert driver.request({"tray_item": {"id": "status", "text": "Services are not running",
                                             "enabled": False}}) == {"ok": None}
        changed = xtools.wait_for(lambda: properties("Services are not running"),
                                  what="the changed item")
        assert changed.get("enabled") is False
        assert driver.request({"tray_look": {"tooltip": "Harlowmere Local - subtitles: hi"}}) == \
            {"ok": None}
        xtools.wait_for(lambda: prop("Title") == "Harlowmere Local - subtitles: hi",
                        what="the new title")
    finally:
        assert driver.close() == 0


@pytest.mark.parametrize("refusals, late_bus", [
    (1, False),  # a host that was not ready for the first registration
    (0, True),  # the indicator's own bus came after the host's name: it never asked
], ids=["refused", "late-bus"])
def test_a_host_that_did_not_take_the_icon_is_offered_it_again(refusals, late_bus):
    assert os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "run under dbus-run-session"
    watcher = FakeWatcher(refusals=refusals)
    env = dict(os.environ, LD_PRELOAD=os.environ["LATE_BUS_SHIM"]) if late_bus else None
    driver = Driver(env=env)
    try:
        assert driver.request({"tray": {"id": "harlowmere-offer", "tooltip": "Harlowmere Local",
                                        "title": "", "menu": [{"id": "open", "text": "Open"}]}}) \
            == {"ok": None}
        assert watcher.registered.wait(60), \
            "the icon was not offered again; the driver said:\n" + driver.log_tail()
        driver.expect(lambda m: m.get("tray_host") is True, "the host to be heard of")
        xtools.wait_for(lambda: "tray: the tray host has not taken the icon; offering it again"
                        in driver.log, what="the driver's word of the new offer")
        # The first indicator was let go unheard: nothing said the host went.
        assert {"tray_host": False} not in driver.events
    finally:
        try:
            assert driver.close() == 0
        finally:
            watcher.stop()


def exported_items(driver):
    """The paths of the tray items the driver's process has on the bus."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    owner = None
    for name in bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "ListNames", None, None,
                              Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]:
        if not name.startswith(":"):
            continue
        pid = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                            GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE, 5000,
                            None).unpack()[0]
        if pid == driver.proc.pid:
            owner = name
    assert owner, "the driver has no connection on the bus"
    xml = bus.call_sync(owner, "/org/ayatana/NotificationItem",
                        "org.freedesktop.DBus.Introspectable", "Introspect", None, None,
                        Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    return [f"/org/ayatana/NotificationItem/{node.path}"
            for node in Gio.DBusNodeInfo.new_for_xml(xml).nodes]


@pytest.mark.parametrize("answer_after", [6, None], ids=["answers-6-s-late", "never-answers"])
def test_a_host_slow_to_answer_keeps_the_program_alive_with_one_item(answer_after):
    """A registration still on its way is awaited: the indicator it belongs
    to is never let go under it (its completion would then run on a
    disposed object and end the program)."""
    assert os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "run under dbus-run-session"
    watcher = FakeWatcher(answer_after=answer_after)
    driver = Driver()
    try:
        assert driver.request({"tray": {"id": "harlowmere-slow", "tooltip": "Harlowmere Local",
                                        "title": "", "menu": [{"id": "open", "text": "Open"}]}}) \
            == {"ok": None}
        xtools.wait_for(lambda: "tray: the tray host has not answered the icon's registration "
                        "yet; it waits for the answer" in driver.log,
                        what="the driver's word that it waits", timeout=60)
        if answer_after is not None:
            assert watcher.registered.wait(60), driver.log_tail()
            driver.expect(lambda m: m.get("tray_host") is True, "the host to take the icon")
            assert len(watcher.calls) == 1, watcher.calls
        else:
            # GDBus ends the unanswered call by itself (its completion is
            # what ran on the disposed indicator); only then is the icon
            # offered again, to a host that still says nothing.
            xtools.wait_for(lambda: any("Unable to connect to the Notification Watcher" in line
                                        for line in driver.log),
                            what="GDBus to give up on the call", timeout=120)
            xtools.wait_for(lambda: "tray: the tray host has not taken the icon; offering it "
                            "again" in driver.log, what="a new offer", timeout=60)
            xtools.wait_for(lambda: len(watcher.calls) == 2, what="the second registration")
        # The program lives and answers; one item is on the bus.
        assert driver.request({"tray_look": {"tooltip": "Harlowmere Local: still here"}}) == \
            {"ok": None}
        assert exported_items(driver) == ["/org/ayatana/NotificationItem/harlowmere_slow"]
        assert driver.proc.poll() is None
    finally:
        try:
            assert driver.close() == 0
        finally:
            watcher.stop()


def test_a_bound_shortcut_fires_and_a_second_grab_is_taken():
    first = Driver()
    try:
        assert first.request({"shortcut": "<Ctrl><Alt>z"}) == {"ok": None}
        xtools.run("xdotool", "key", "ctrl+alt+z")
        first.expect(lambda m: m.get("shortcut") == "<Ctrl><Alt>z", "the shortcut to fire")
        second = Driver()
        try:
            answer = second.request({"shortcut": "<Ctrl><Alt>z"})
            assert answer == {"error": "The shortcut <Ctrl><Alt>z is taken by another program; "
                                       "free it there and try again."}
        finally:
            assert second.close() == 0
    finally:
        assert first.close() == 0
