#!/usr/bin/env python3
"""Lists every include of the engine and of its programs that reaches a layer it may not use, and
fails on any. The layers and what each may use (directly; use is transitive) are written down once,
here; a folder may always include its own files."""
import os
import re
import sys

# Lower layers first. A folder may include its own files and those of every layer listed for it,
# and of every layer those may use.
LAYERS = {
    "engine/platform": [],
    "engine/formats": [],
    "engine/tree": ["engine/platform", "engine/formats"],
    "engine/udf": ["engine/tree"],
    "engine/iso": ["engine/udf"],
    "engine/completion": ["engine/tree"],
    "engine/stream": ["engine/iso", "engine/completion"],
    "engine/drive": ["engine/tree"],
    "engine/mmc": ["engine/drive"],
    "engine/check": ["engine/stream", "engine/mmc"],
    # Recording reads what the medium holds before it writes over it.
    "engine/record": ["engine/stream", "engine/mmc", "engine/check"],
    "engine/component": ["engine/record", "engine/check"],
}
# The programs on the engine see only its public face: the component's headers.
PUBLIC = "engine/component"
PROGRAMS = ["cli", "app"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def closure(layer):
    seen, todo = set(), [layer]
    while todo:
        for lower in LAYERS[todo.pop()]:
            if lower not in seen:
                seen.add(lower)
                todo.append(lower)
    return seen


def layer_of(path):
    """The layer a file of engine/ belongs to: the longest listed folder that holds it."""
    best = None
    for layer in LAYERS:
        if path.startswith(layer + "/") and (best is None or len(layer) > len(best)):
            best = layer
    return best


def sources(top):
    for folder, _, files in os.walk(top):
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                yield os.path.join(folder, name)


def resolve(path, included):
    """Where an include of `path` points, relative to the project's root."""
    beside = os.path.normpath(os.path.join(os.path.dirname(path), included))
    if os.path.exists(beside):
        return beside
    return os.path.normpath(os.path.join("engine", included))


def main():
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    broken = []
    for top in ["engine"] + PROGRAMS:
        if not os.path.isdir(top):
            continue
        for path in sources(top):
            own = layer_of(path) if top == "engine" else None
            if top == "engine" and own is None:
                broken.append(f"{path}: in no layer (add its folder to {sys.argv[0]})")
                continue
            allowed = closure(own) | {own} if own else set()
            for included in INCLUDE.findall(open(path, encoding="utf-8").read()):
                target = resolve(path, included)
                if not target.startswith("engine/"):
                    continue
                if own is None:
                    if layer_of(target) != PUBLIC:
                        broken.append(f"{path}: includes {included}, which is not a public header of the engine")
                elif layer_of(target) not in allowed:
                    broken.append(f"{path}: includes {included} ({layer_of(target)}), above {own}")
    for line in broken:
        print(line)
    if broken:
        print(f"{len(broken)} includes break the layers")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
