"""Runs a service script's main() with some of its settings changed, so tests
can make limits and waits small and move the clock.

    python launch_service.py SCRIPT [--set NAME=JSON]... [--clock FILE] -- ARGS...

--clock FILE makes the script's `clock` read its time (seconds) from FILE."""

import importlib.util
import json
import sys


def main(argv):
    script, rest = argv[0], argv[1:]
    split = rest.index("--")
    options, args = rest[:split], rest[split + 1:]
    spec = importlib.util.spec_from_file_location("service_under_test", script)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    for i in range(0, len(options), 2):
        if options[i] == "--set":
            name, value = options[i + 1].split("=", 1)
            assert hasattr(module, name), name
            setattr(module, name, json.loads(value))
        elif options[i] == "--clock":
            path = options[i + 1]

            def clock(path=path):
                with open(path) as f:
                    return float(f.read())

            module.clock = clock
        else:
            raise SystemExit("unknown option " + options[i])
    module.main(args)


if __name__ == "__main__":
    main(sys.argv[1:])
