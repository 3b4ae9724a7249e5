"""Small X11 helpers for the GTK tests: finding windows, reading their
properties, pictures, and the window manager's close request."""

import ctypes
import ctypes.util
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from wait_until import wait_until  # noqa: E402


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=30)


def wait_for(predicate, timeout=30, step=0.1, what="the condition"):
    return wait_until(predicate, what=what, timeout=timeout, step=step)


def find_window(name, visible_only=False):
    """The id of the first window whose title is exactly `name`, or None."""
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + [
        "--name", f"^{name}$"]
    out = run(*args).stdout.split()
    return int(out[0]) if out else None


def is_viewable(window):
    return "Map State: IsViewable" in run("xwininfo", "-id", str(window)).stdout


def geometry(window):
    """(x, y, width, height) of the window on the root."""
    info = run("xwininfo", "-id", str(window)).stdout
    fields = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]),
            int(fields["Width"]), int(fields["Height"]))


def xprop(window, *names):
    return run("xprop", "-id", str(window), *names).stdout


def colour_count(window=None, crop=None):
    """How many distinct colours a picture of the window (or the root) has."""
    target = str(window) if window else "root"
    args = ["import", "-window", target]
    if crop:
        args += ["-crop", crop]
    args += ["png:-"]
    try:
        picture = subprocess.run(args, capture_output=True, timeout=30).stdout
    except subprocess.TimeoutExpired:
        # A window that is destroyed while import reads it can hold import
        # until it is killed: no picture, so no colours, and the caller's
        # wait decides.
        return 0
    out = subprocess.run(["convert", "png:-", "-format", "%k", "info:"], input=picture,
                         capture_output=True, timeout=30).stdout
    return int(out.decode().strip() or 0)


def pixel(x, y):
    """The colour of one pixel of the root as "srgb(r,g,b)"."""
    picture = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", "png:-"],
                             capture_output=True, timeout=30).stdout
    out = subprocess.run(["convert", "png:-", "-format", "%[pixel:p{0,0}]", "info:"],
                         input=picture, capture_output=True, timeout=30).stdout
    return out.decode().strip()


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def send_delete_window(window):
    """Sends WM_DELETE_WINDOW, as a window manager's close button does."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    assert display, "cannot open the display"
    event = _Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.client.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def _x11():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XAutoRepeatOff.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x11


def _with_display(use):
    x11 = _x11()
    display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    assert display, f"the display {os.environ['DISPLAY']} could not be opened"
    try:
        return use(x11, display)
    finally:
        x11.XCloseDisplay(display)


def press_keys(keys):
    """`xdotool key keys`, as a person's keyboard would; fails if it could not.
    The server's key repeat goes off first: on a busy machine xdotool can be
    held up between a key's press and its release for longer than the repeat
    delay, and a repeated shortcut toggles its window back."""
    def repeat_off(x11, display):
        x11.XAutoRepeatOff(display)
        x11.XSync(display, 0)
    _with_display(repeat_off)
    done = run("xdotool", "key", keys)
    assert done.returncode == 0, f"xdotool could not press {keys}: {done.stderr}"


def wait_for_shortcut(predicate, what):
    """wait_for after a shortcut's keys: a timeout also says who had the
    keyboard, which tells a lost key from a slow program."""
    try:
        return wait_for(predicate, what=what)
    except AssertionError as missed:
        raise AssertionError(f"{missed}; {keyboard_report()}") from None


def keyboard_report():
    """Who has the keyboard, for a shortcut that seemed not to arrive: the input
    focus, whether another client holds an active keyboard grab, and whether
    Super+Shift+H is grabbed (by the program) on the root window."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_int)]
    x11.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_ulong]
    x11.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                             ctypes.c_int, ctypes.c_int, ctypes.c_int]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not display:
        return "the display could not be opened"
    root = x11.XDefaultRootWindow(display)
    focus, revert = ctypes.c_ulong(), ctypes.c_int()
    x11.XGetInputFocus(display, ctypes.byref(focus), ctypes.byref(revert))
    grab = x11.XGrabKeyboard(display, root, 0, 1, 1, 0)  # GrabModeAsync, CurrentTime
    if grab == 0:
        x11.XUngrabKeyboard(display, 0)
    errors = []
    handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
        lambda _display, _event: errors.append(1) or 0)
    previous = x11.XSetErrorHandler(handler)
    # Shift (0x1) with Mod4 (0x40): refused with BadAccess while another
    # client holds the same grab.
    x11.XGrabKey(display, x11.XKeysymToKeycode(display, 0x68), 0x41, root, 0, 1, 1)
    x11.XSync(display, 0)
    x11.XSetErrorHandler(previous)
    x11.XCloseDisplay(display)
    focus_name = {0: "none", 1: "the pointer's window"}.get(focus.value, hex(focus.value))
    grab_name = {0: "free", 1: "grabbed by another client", 3: "not viewable",
                 4: "frozen"}.get(grab, str(grab))
    return (f"input focus {focus_name} (root {hex(root)}, revert {revert.value}); keyboard "
            f"{grab_name}; Super+Shift+H {'grabbed' if errors else 'not grabbed'} on the root")


def page_processes(pid):
    """The WebKit page processes under `pid` (the network process left out)."""
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            continue
        frontier += children
        for child in children:
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip() == "WebKitWebProces":
                        found.append(child)
            except OSError:
                pass
    return found


def compositor_running():
    """Whether a compositing manager owns screen 0's _NET_WM_CM_S0 selection."""
    return _with_display(lambda x11, display: x11.XGetSelectionOwner(
        display, x11.XInternAtom(display, b"_NET_WM_CM_S0", 0)) != 0)
