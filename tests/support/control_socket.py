"""The tests' one way to reach a program's Unix socket: the file appears when
the program binds it, a moment before it listens, and may be a stale one until
the program replaces it, so a connection is tried until it is answered."""

import socket
import time


def connect_when_answering(path, process, timeout=60):
    """A socket connected to `path`; fails if `process` (a Popen) ends first,
    or once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        if process.poll() is not None:
            raise AssertionError(f"the program ended with {process.returncode} before its "
                                 f"socket {path} answered")
        sock = socket.socket(socket.AF_UNIX)
        try:
            sock.connect(str(path))
            return sock
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
        if time.monotonic() > deadline:
            raise AssertionError(f"the socket {path} never answered")
        time.sleep(0.02)
