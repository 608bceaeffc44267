#!/usr/bin/env python3
"""Checks the include graph of the library, its tools and its test kit.

A unit is a source file of src/ with its header (src/frame/log.h and
src/frame/log.cpp are the unit frame/log). Unit A depends on unit B when a file
of A includes a file of B. The check fails when

  - units of src/ depend on each other in a circle;
  - the log (frame/log) depends on any other file of src/;
  - serial/ depends on local/, store/ or ip/;
  - tlv/ depends on anything outside tlv/ but its public header TlvTree.h
    and the exception barrier frame/c_boundary;
  - the exception barrier (frame/c_boundary) depends on any file of src/;
  - a file of tools/ includes a file of src/ (the library's internals),
    but for the serial name exchange's header (src/serial/exchange.h), which
    vyn-discover's doctor may include: it asks a tty as a search does, and
    the lock file's (src/serial/lock_file.h), which vyn-discover's holder
    finder may include: it reads a lock file as the library does;
  - the serial name exchange (serial/exchange) or the lock file
    (serial/lock_file) includes any other file of src/ or include/ (a tool
    that builds it in takes nothing else);
  - a file of testkit/ includes a file of src/ that testkit/internals.txt
    does not declare, or a file of tools/, tests/, bench/ or fuzz/ (the kit
    stands on its own);
  - a file of tools/, tests/, bench/ or fuzz/ includes a file of another
    program's folder of tools/ (the simulators, the PTY layer, the testbed
    builder and the child processes are reached through testkit/ only;
    the tests may include vyn-discover's own parts, which they unit-test);
  - vyn-discover, a host tool, includes anything of testkit/ but its spawn
    helper (testkit/spawn.h);
  - a file outside tests/ includes a file of tests/, or a CMake file outside
    tests/ names one (nothing outside tests/ is built from the tests' files);
  - a file other than testkit/src/spawn.cpp includes <spawn.h> (one spawn
    helper starts every program).

The public headers under include/ are the contract and include nothing of
src/; every unit may use them.

  scripts/check-includes.py [ROOT]     (ROOT: the tree's top, default: ..)
Prints every fault found and exits 1 if there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SPAWN = re.compile(r'^\s*#\s*include\s*<spawn\.h>', re.M)
SPAWN_HOME = "testkit/src/spawn.cpp"
CMAKE_PATH = re.compile(r'[\w${}./-]*\btests/[\w./-]*')
CMAKE_ROOT_VARS = ("${PROJECT_SOURCE_DIR}", "${CMAKE_SOURCE_DIR}", "${VynUtilities_SOURCE_DIR}")
CMAKE_HERE_VARS = ("${CMAKE_CURRENT_SOURCE_DIR}", "${CMAKE_CURRENT_LIST_DIR}")
OUTSIDE_TOPS = ("tools", "testkit", "tests", "bench", "fuzz")
# The internal headers a tool may include, each with the folder of the tool,
# and the units built on their own for it.
STANDALONE_UNITS = ("serial/exchange", "serial/lock_file")
TOOL_INTERNALS = {"src/serial/exchange.h": "tools/vyn-discover/",
                  "src/serial/lock_file.h": "tools/vyn-discover/"}
SOURCE_EXT = (".h", ".hpp", ".c", ".cpp", ".inc")


def files_under(root, top):
    for base, _, names in os.walk(os.path.join(root, top)):
        for name in names:
            if name.endswith(SOURCE_EXT):
                yield os.path.relpath(os.path.join(base, name), root)


def resolve(root, including, target):
    """The tree-relative path an include names, or None outside the tree."""
    for base in (os.path.dirname(including), "src", "include", "testkit/include"):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def declared_internals(root):
    """The files of src/ that testkit/internals.txt lets the kit include."""
    allowed = set()
    with open(os.path.join(root, "testkit", "internals.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                allowed.add(os.path.normpath(line))
    return allowed


def check_outside(path, dep, internals, faults):
    """The arrows of a file of tools/, testkit/, tests/, bench/ or fuzz/."""
    top = path.split("/")[0]
    dep_top = dep.split("/")[0]
    if top == "tools" and dep_top == "src" and \
            not path.startswith(TOOL_INTERNALS.get(dep, "\0")):
        faults.append(f"{path} includes the library's internal {dep}")
    if top == "testkit":
        if dep_top == "src" and dep not in internals:
            faults.append(f"{path} includes {dep}, which testkit/internals.txt does not declare")
        if dep_top in ("tools", "tests", "bench", "fuzz"):
            faults.append(f"{path}: testkit/ includes {dep}")
    if top != "tests" and dep_top == "tests":
        faults.append(f"{path} includes {dep}, a file of tests/")
    if top in ("tools", "tests", "bench", "fuzz") and dep_top == "tools":
        folder = path.split("/")[1] if top == "tools" else None
        dep_folder = dep.split("/")[1]
        if dep_folder != folder and not (top == "tests" and dep_folder == "vyn-discover"):
            faults.append(f"{path} includes {dep} of another program's folder: share it through testkit/")
    if path.startswith("tools/vyn-discover/") and dep_top == "testkit" and \
            dep != "testkit/include/testkit/spawn.h":
        faults.append(f"{path}: vyn-discover includes {dep} (of testkit/ only testkit/spawn.h)")


def check_cmake(root, faults):
    """No CMake file outside tests/ names a file of tests/."""
    for base, dirs, names in os.walk(root):
        rel_base = os.path.relpath(base, root)
        if rel_base == ".":
            dirs[:] = [d for d in dirs if d not in ("tests", ".git") and not d.startswith("build")]
        for name in names:
            if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                continue
            path = os.path.normpath(os.path.join(rel_base, name))
            here = os.path.dirname(path)
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                lines = [line.split("#", 1)[0] for line in f]
            for token in CMAKE_PATH.findall("\n".join(lines)):
                named = token
                for var in CMAKE_ROOT_VARS:
                    named = named.replace(var, ".")
                for var in CMAKE_HERE_VARS:
                    named = named.replace(var, here or ".")
                if "${" in named:
                    continue
                if not token.startswith(CMAKE_ROOT_VARS):
                    if not token.startswith(CMAKE_HERE_VARS):
                        named = os.path.join(here, named)
                if os.path.normpath(named).startswith("tests/"):
                    faults.append(f"{path} names {token}, a file of tests/")


def unit(path):
    return os.path.splitext(path[len("src/"):])[0]


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    faults = []
    graph = {}
    internals = declared_internals(root)
    for top in ("src",) + OUTSIDE_TOPS:
        for path in sorted(files_under(root, top)):
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read()
            if SPAWN.search(text) and path != SPAWN_HOME:
                faults.append(f"{path} includes <spawn.h>: start programs with testkit/spawn.h")
            for target in INCLUDE.findall(text):
                dep = resolve(root, path, target)
                if dep is None:
                    continue
                if top != "src":
                    check_outside(path, dep, internals, faults)
                    continue
                src_unit = unit(path)
                if not dep.startswith(("src/", "include/")):
                    faults.append(f"{path}: src/ includes {dep}")
                    continue
                if src_unit in STANDALONE_UNITS and (dep.startswith("include/") or unit(dep) != src_unit):
                    faults.append(f"{path}: {src_unit}, which tools build in, includes {dep}")
                    continue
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

    check_cmake(root, faults)

    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"include graph: {len(graph)} units of src/, no circle, no forbidden arrow "
          "(src/, tools/, testkit/, tests/, bench/, fuzz/, CMake files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
