# The origin rule of every Python engine service: which web pages may use an
# engine's port. Written into each script that needs it (join_scripts.py).

import os

ORIGIN_REFUSED = "This web page is not on the list of pages allowed to use this address."


def allowed_origins(environ=None):
    """The origins handed over by the application; none when it gave none."""
    text = (os.environ if environ is None else environ).get("ALLOWED_ORIGINS", "")
    return [piece.strip() for piece in text.split(",") if piece.strip()]


def origin_allowed(origin, allowed):
    """Whether a web page's Origin may use the engine: exact entries (trailing
    slashes ignored), "scheme://host:*" for any port of that host, "*" for all.
    The opaque origin "null" is never allowed."""
    if origin == "null":
        return False
    for entry in allowed:
        if entry == "*":
            return True
        if entry.endswith(":*"):
            base = entry[:-2]
            if origin == base:
                return True
            rest = origin[len(base) + 1:] if origin.startswith(base + ":") else None
            if rest and rest.isascii() and rest.isdigit():
                return True
            continue
        if entry.rstrip("/") == origin.rstrip("/"):
            return True
    return False


def cors_origin(origin):
    """The Access-Control-Allow-Origin value for an admitted request."""
    return origin if origin is not None else "*"
