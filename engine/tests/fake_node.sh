#!/bin/sh
# Stands in for bin/node of a Node release archive: records its arguments in
# FAKE_NODE_LOG (one line a call), ends a --warm call at once when
# FAKE_NODE_SKIP_WARM is set, and otherwise runs Debian's node.
if [ -n "$FAKE_NODE_LOG" ]; then printf '%s\n' "$*" >> "$FAKE_NODE_LOG"; fi
case " $* " in
  *" --warm "*)
    if [ -n "$FAKE_NODE_SKIP_WARM" ]; then echo "models skipped"; exit 0; fi ;;
esac
exec /usr/bin/node "$@"
