#!/usr/bin/env python3
"""Fails when a source file includes across a layer it must not reach.

Usage: check_layers.py SOURCE_ROOT        check the tree
       check_layers.py --self-test        check the rules on a made-up tree
"""
import os
import re
import sys
import tempfile

PLUGIN = ("plugin", "device", "meter", "alarms", "control")
GENERATED = {"kovrin_version.h"}  # made by the build, beside no folder
# "..." and <...>: a project header is checked however it is spelt.
INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<([^>]+)>)')


def unit(path):
    """The layer of a file, and for an output the output it belongs to."""
    parts = path.split("/")
    if parts[0] in PLUGIN:
        return ("plugin", None)
    if parts[0] in ("host", "framework", "sim", "batch", "ingest"):
        return (parts[0], None)
    if parts[0] == "gw" and len(parts) > 2:
        if parts[1] == "outputs":
            # An output is a folder of its own or a file pair at the top.
            return ("output", parts[2].split(".")[0])
        return (parts[1], None)
    return (None, None)


# layer -> (layers it may include, why the others are refused)
RULES = {
    "plugin": ({"plugin", "host"}, "the plug-in includes only host/ and its own folders"),
    "host": ({"host"}, "host/ is the plug-in's view of the host: nothing else"),
    "framework": ({"framework", "host"}, "the framework knows no runner"),
    "sim": ({"sim", "framework"}, "the simulator knows no runner"),
    "batch": ({"batch"}, "the batch codec stands alone: the runner and the ingest both link it"),
    "core": ({"core", "framework", "host"}, "core knows no output, store or command"),
    "store": ({"store", "core"}, "the store depends on core only"),
    "output": ({"output", "store", "core", "batch"},
               "an output depends on core, the store and the batch codec only: no command, "
               "other output, plug-in or framework"),
    "commands": ({"commands", "output", "store", "core", "batch", "framework", "host"},
                 "commands build on the runner"),
    "ingest": ({"ingest", "batch", "core", "store", "output", "commands", "framework"},
               "the central ingest builds on the runner's parts; nothing of the runner on it"),
}


def violations(root):
    found = []
    for top in ("plugin", "device", "meter", "alarms", "control", "host", "framework", "sim",
                "batch", "ingest", "gw"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                full = os.path.join(folder, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                layer, own = unit(rel)
                if layer not in RULES:
                    continue
                allowed, why = RULES[layer]
                with open(full, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        included = m.group(1) or m.group(2)
                        if included in GENERATED:
                            continue
                        to_layer, to_own = unit(included)
                        if m.group(2) and to_layer is None:
                            continue  # a system or library header
                        ok = to_layer in allowed and not (
                            layer == "output" and to_layer == "output" and to_own != own)
                        if not ok:
                            found.append(f"{rel}:{number}: includes {included}: {why}")
    return found


def self_test():
    cases = [  # name, file, include ("..." unless spelt <...>), refused
        ("core reaches an output", "gw/core/a.cpp", "gw/outputs/lines.h", True),
        ("core reaches an output by <...>", "gw/core/a.cpp", "<gw/outputs/lines.h>", True),
        ("a part of core reaches an output", "gw/core/line/a.cpp", "gw/outputs/lines.h", True),
        ("core's parts use each other", "gw/core/line/a.cpp", "gw/core/events/event.h", False),
        ("the store reaches an output", "gw/store/a.cpp", "<gw/outputs/lines.h>", True),
        ("core uses a system header", "gw/core/a.cpp", "<string>", False),
        ("core uses a library header", "gw/core/a.cpp", "<json/json.h>", False),
        ("plug-in reaches the framework by <...>", "meter/a.cpp", "<framework/link.h>", True),
        ("core reaches a command", "gw/core/a.cpp", "gw/commands/run.h", True),
        ("core uses the framework", "gw/core/a.cpp", "framework/line.h", False),
        ("output reaches another output", "gw/outputs/mqtt/a.cpp", "gw/outputs/http/b.h", True),
        ("output reaches a top-level output", "gw/outputs/console.cpp", "gw/outputs/lines.h",
         True),
        ("output uses its own folder", "gw/outputs/mqtt/a.cpp", "gw/outputs/mqtt/b.h", False),
        ("output reaches the framework", "gw/outputs/mqtt/a.cpp", "framework/link.h", True),
        ("output reaches the plug-in", "gw/outputs/a.cpp", "meter/kovrin_data.h", True),
        ("output reaches a command", "gw/outputs/a.cpp", "gw/commands/run.h", True),
        ("output uses the store", "gw/outputs/mqtt/a.cpp", "gw/store/store.h", False),
        ("plug-in reaches the framework", "meter/a.cpp", "framework/link.h", True),
        ("plug-in reaches the runner", "control/a.cpp", "gw/core/events/event.h", True),
        ("plug-in uses host and its own", "meter/a.cpp", "alarms/signal_table.h", False),
        ("plug-in's generated version", "plugin/a.cpp", "kovrin_version.h", False),
        ("the batch codec reaches the runner", "batch/a.cpp", "gw/store/history_store.h", True),
        ("the batch codec reaches the plug-in", "batch/a.cpp", "meter/kovrin_data.h", True),
        ("the batch codec uses its own and zstd", "batch/a.cpp", "<zstd.h>", False),
        ("a command uses the batch codec", "gw/commands/a.cpp", "batch/batch_codec.h", False),
        ("an output uses the batch codec", "gw/outputs/mqtt/a.cpp", "batch/batch_codec.h", False),
        ("core reaches the batch codec", "gw/core/a.cpp", "batch/batch_codec.h", True),
        ("a command reaches the ingest", "gw/commands/a.cpp", "ingest/pg.h", True),
        ("the batch codec reaches the ingest", "batch/a.cpp", "ingest/pg.h", True),
        ("the ingest uses the batch codec", "ingest/a.cpp", "batch/batch_codec.h", False),
        ("the ingest uses the runner's core", "ingest/a.cpp", "gw/core/config/config.h", False),
        ("the ingest reaches the plug-in", "ingest/a.cpp", "meter/kovrin_data.h", True),
    ]
    failed = 0
    for name, path, include, refused in cases:
        with tempfile.TemporaryDirectory() as root:
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full))
            with open(full, "w", encoding="utf-8") as f:
                spelt = include if include.startswith("<") else f'"{include}"'
                f.write(f"#include {spelt}\n")
            got = bool(violations(root))
        if got != refused:
            failed += 1
            print(f"self-test: {name}: {'accepted' if refused else 'refused'}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        return self_test()
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    found = violations(sys.argv[1])
    for v in found:
        print(v)
    print(f"{len(found)} includes across the layers")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
