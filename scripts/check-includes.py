#!/usr/bin/env python3
"""Checks the include graph of the library and its tools.

A unit is a source file of src/ with its header (src/frame/log.h and
src/frame/log.cpp are the unit frame/log). Unit A depends on unit B when a file
of A includes a file of B. The check fails when

  - units of src/ depend on each other in a circle;
  - the log (frame/log) depends on any other file of src/;
  - serial/ depends on local/, store/ or ip/;
  - tlv/ depends on anything outside tlv/ but its public header TlvTree.h
    and the exception barrier frame/c_boundary;
  - the exception barrier (frame/c_boundary) depends on any file of src/;
  - a file of tools/ includes a file of src/ (the library's internals).

The public headers under include/ are the contract and include nothing of
src/; every unit may use them.

  scripts/check-includes.py [ROOT]     (ROOT: the tree's top, default: ..)
Prints every fault found and exits 1 if there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_EXT = (".h", ".hpp", ".c", ".cpp", ".inc")


def files_under(root, top):
    for base, _, names in os.walk(os.path.join(root, top)):
        for name in names:
            if name.endswith(SOURCE_EXT):
                yield os.path.relpath(os.path.join(base, name), root)


def resolve(root, including, target):
    """The tree-relative path an include names, or None outside the tree."""
    for base in (os.path.dirname(including), "src", "include"):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def unit(path):
    return os.path.splitext(path[len("src/"):])[0]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    faults = []
    graph = {}
    for top in ("src", "tools"):
        for path in sorted(files_under(root, top)):
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                dep = resolve(root, path, target)
                if dep is None:
                    continue
                if top == "tools":
                    if dep.startswith("src/"):
                        faults.append(f"{path} includes the library's internal {dep}")
                    continue
                src_unit = unit(path)
                if dep.startswith("include/"):
                    if src_unit.startswith("tlv/") and dep != "include/TlvTree.h":
                        faults.append(f"{path}: tlv/ includes {dep}")
                    continue
                dep_unit = unit(dep)
                if dep_unit == src_unit:
                    continue
                room, dep_room = src_unit.split("/")[0], dep_unit.split("/")[0]
                if src_unit in ("frame/log", "frame/c_boundary"):
                    faults.append(f"{path}: the ground floor includes {dep}")
                if room == "serial" and dep_room in ("local", "store", "ip"):
                    faults.append(f"{path}: serial/ includes {dep}")
                if room == "tlv" and dep_room != "tlv" and dep_unit != "frame/c_boundary":
                    faults.append(f"{path}: tlv/ includes {dep}")
                graph.setdefault(src_unit, set()).add(dep_unit)

    # Depth-first search; a unit met again while still on the path closes a circle.
    state = {}
    path = []

    def visit(node):
        state[node] = "open"
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                circle = path[path.index(nxt):] + [nxt]
                faults.append("circle: " + " -> ".join(circle))
            elif nxt not in state:
                visit(nxt)
        path.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)

    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"include graph: {len(graph)} units of src/, no circle, no forbidden arrow")
    return 0


if __name__ == "__main__":
    sys.exit(main())
