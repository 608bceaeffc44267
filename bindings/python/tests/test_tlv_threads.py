"""TlvTree from several threads at once: random sequences of every operation
on a shared pool of trees. Nothing may crash the interpreter (the ASan build
runs this too, where a read of freed memory is a report), and every misuse
raises: an operation on a tree known to be released before it started must
raise ValueError, and only the documented errors may come out."""
from __future__ import annotations

import gc
import os
import random
import threading
import time
from typing import List, Optional

import pytest

from vynutilities import TlvError, TlvTree
from vynutilities.tlv import _Held

SECONDS = float(os.environ.get("VYN_TLV_THREAD_SECONDS", "3"))
THREADS = 4
MIN_OPERATIONS = 300  # per thread, however slow the machine
POOL = 24
BIG = 300  # nodes: a tree this large takes no more children or grafts


class Entry:
    """A tree of the pool, as the test knows it: the root's own object, the
    entry it was grafted into (set once the graft returned), and whether its
    release returned."""

    def __init__(self, tree: TlvTree, nodes: int) -> None:
        self.tree = tree
        self.host: Optional[Entry] = None
        self.released = False
        self.nodes = nodes

    def known_released(self) -> bool:
        entry: Optional[Entry] = self
        while entry is not None:
            if entry.released:
                return True
            entry = entry.host
        return False

    def top(self) -> "Entry":
        entry = self
        while entry.host is not None:
            entry = entry.host
        return entry


def build(rng: random.Random) -> Entry:
    root = TlvTree(rng.randrange(1, 8))
    nodes = 1
    parent = root
    for _ in range(rng.randrange(0, 6)):
        kind = rng.randrange(3)
        if kind == 0:
            parent = parent.add_child(rng.randrange(1, 8), os.urandom(rng.randrange(0, 40)))
        elif kind == 1:
            root.add_integer(rng.randrange(1, 8), rng.randrange(1 << 32))
        else:
            root.add_string(rng.randrange(1, 8), "t%d" % rng.randrange(100))
        nodes += 1
    return Entry(root, nodes)


class Run:
    def __init__(self) -> None:
        self.pool: List[Entry] = []
        self.pool_lock = threading.Lock()  # the test's bookkeeping only, never around a call
        self.failures: List[str] = []
        self.counts = {}

    def pick(self, rng: random.Random) -> Optional[Entry]:
        with self.pool_lock:
            return rng.choice(self.pool) if self.pool else None

    def add(self, entry: Entry, rng: random.Random) -> None:
        with self.pool_lock:
            if len(self.pool) >= POOL:
                # drop one: its last objects may go on any thread
                self.pool.pop(rng.randrange(len(self.pool)))
            self.pool.append(entry)

    def fail(self, what: str) -> None:
        with self.pool_lock:
            self.failures.append(what)

    def operation(self, rng: random.Random) -> None:
        op = rng.choice(["build", "walk", "find", "graft", "bytes", "data", "copy", "add",
                         "release", "drop"])
        self.counts[op] = self.counts.get(op, 0) + 1
        if op == "build":
            self.add(build(rng), rng)
            return
        entry = self.pick(rng)
        if entry is None:
            return
        if op == "drop":
            with self.pool_lock:
                if entry in self.pool:
                    self.pool.remove(entry)
            if rng.random() < 0.1:
                gc.collect()
            return
        if op == "graft":
            host = self.pick(rng)
            if host is None:
                return
            gone = entry.known_released() or host.known_released()
            try:
                node = host.tree if rng.random() < 0.5 else host.tree.find(rng.randrange(1, 8))
                target = (node or host.tree)
                if host.top().nodes + entry.nodes > BIG:
                    return
                target.graft(entry.tree)
            except ValueError:
                return  # released, already grafted, or not a root
            except TlvError as e:
                if e.code != -1006:  # the same tree
                    self.fail(f"graft gave {e.code}")
                return
            if gone:
                self.fail("a graft of a released tree succeeded")
            entry.host = host
            host.top().nodes += entry.nodes
            return
        gone = entry.known_released()
        try:
            if op == "walk":
                tags = [n.tag for n in entry.tree.walk()]
                if not tags:
                    self.fail("a walk gave no node")
            elif op == "find":
                found = entry.tree.find(rng.randrange(1, 8))
                if found is not None:
                    found.length
            elif op == "bytes":
                stream = entry.tree.to_bytes()
                back = TlvTree.from_bytes(stream)
                if back is None or back.to_bytes() != stream:
                    self.fail("a stream did not read back")
                elif rng.random() < 0.5:
                    self.add(Entry(back, entry.nodes), rng)
                else:
                    back.release()
            elif op == "data":
                for n in entry.tree.walk():
                    n.data
                    break
            elif op == "copy":
                self.add(Entry(entry.tree.copy(), entry.nodes), rng)
            elif op == "add":
                if entry.top().nodes < BIG:
                    entry.tree.add_child(rng.randrange(1, 8), b"x" * rng.randrange(8))
                    entry.top().nodes += 1
            elif op == "release":
                entry.tree.release()  # twice is harmless: no misuse
                entry.released = True
                return
        except ValueError:
            return
        except Exception as e:  # pragma: no cover - reported below
            self.fail(f"{op}: {type(e).__name__}: {e}")
            return
        if gone:
            self.fail(f"{op} on a released tree succeeded")

    def worker(self, seed: int, deadline: float) -> None:
        rng = random.Random(seed)
        done = 0
        try:
            while done < MIN_OPERATIONS or time.monotonic() < deadline:
                self.operation(rng)
                done += 1
        except BaseException as e:  # pragma: no cover
            self.fail(f"thread {seed}: {type(e).__name__}: {e}")


def test_random_operations_from_several_threads():
    seed = int(os.environ.get("VYN_TLV_THREAD_SEED", str(random.randrange(1 << 30))))
    run = Run()
    deadline = time.monotonic() + SECONDS
    threads = [threading.Thread(target=run.worker, args=(seed + i, deadline))
               for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    run.pool.clear()
    gc.collect()
    assert run.failures == [], f"seed {seed} (VYN_TLV_THREAD_SEED): {run.failures[:10]}"
    assert {"graft", "release", "drop", "bytes", "walk"} <= set(run.counts)


def test_release_waits_for_a_running_operation():
    tree = TlvTree(1)
    leaf = tree.add_child(2, b"ab")
    done = threading.Event()

    def release() -> None:
        tree.release()
        done.set()

    with _Held(leaf):  # as an operation holds it for its native calls
        releaser = threading.Thread(target=release)
        releaser.start()
        assert not done.wait(0.2), "release went through while the tree was in use"
    releaser.join()
    assert done.is_set()
    with pytest.raises(ValueError):
        leaf.data


def test_a_graft_joins_the_locks_of_both_trees():
    host = TlvTree(1)
    guest = TlvTree(2)
    leaf = guest.add_child(3, b"z")
    host.graft(guest)
    # the guest's nodes now wait for the host's lock, and die with the host
    done = threading.Event()
    with _Held(host):
        reader = threading.Thread(target=lambda: (leaf.data, done.set()))
        reader.start()
        assert not done.wait(0.2), "a grafted node was read while its host was held"
    reader.join()
    assert done.is_set()
    host.release()
    with pytest.raises(ValueError):
        leaf.data
    with pytest.raises(ValueError):
        guest.release()
