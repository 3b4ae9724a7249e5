"""One HTTP call to a service on this computer, answered in JSON."""

import http.client
import json


def request(port, method, path, body=None, timeout=30):
    """(status, decoded JSON answer) of one call to 127.0.0.1:port."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body)
        res = conn.getresponse()
        return res.status, json.loads(res.read())
    finally:
        conn.close()
