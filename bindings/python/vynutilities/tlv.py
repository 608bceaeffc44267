"""TLV trees over the library's TlvTree_* functions.

A `TlvTree` is a view of one node. The Python object made for a root (by
`TlvTree(tag)`, `from_bytes` or `copy`) owns the tree and releases it when it is
collected or `release()` is called; views of its nodes keep it alive. Grafting
a root into another tree hands it over: from then on its new parent's tree owns
it, and it is released with that tree, never on its own.

Every operation may come from any thread: a tree has one lock, held for the
whole of each operation's native calls (ctypes lets go of the GIL during
them), and a graft joins the two trees' locks into one.
"""
from __future__ import annotations

import ctypes
import threading
import weakref
from typing import Iterator, Optional, Union

from ._native import TlvNode, library

_node_p = ctypes.POINTER(TlvNode)


class TlvError(Exception):
    """A TLV function returned a negative code."""

    MEANINGS = {
        -1: "not one of the parent's children",
        -1000: "unknown mode, or a stream header other than 00 01 00",
        -1001: "buffer too small, or a stream longer than INT_MAX bytes",
        -1002: "null output pointer",
        -1003: "truncated or malformed stream",
        -1004: "memory could not be allocated",
        -1005: "integer size above 4, or an empty input",
        -1006: "graft of a node that has a parent, or of a tree into itself",
    }

    def __init__(self, function: str, code: int) -> None:
        self.function = function
        self.code = code
        self.meaning = self.MEANINGS.get(code, "unknown result")
        super().__init__(f"{function}: {code} ({self.meaning})")


class _TreeLock:
    """The lock of one tree. A graft joins two trees' locks: the grafted tree's
    lock then forwards to its host's, so the whole tree has one."""

    __slots__ = ("mutex", "forward", "released")

    def __init__(self) -> None:
        self.mutex = threading.Lock()
        self.forward: Optional[_TreeLock] = None
        self.released = False

    def current(self) -> "_TreeLock":
        lock = self
        while lock.forward is not None:
            lock = lock.forward
        return lock


def _hold(tree: _TreeLock) -> _TreeLock:
    """Holds the tree's current lock. A lock forwarded by a graft while this
    thread waited for it is let go and the one it forwards to taken instead."""
    while True:
        lock = tree.current()
        lock.mutex.acquire()
        if lock.forward is None:
            return lock
        lock.mutex.release()


def _hold_both(a: _TreeLock, b: _TreeLock) -> tuple:
    """Holds the current locks of two trees (once, when they share it), in a
    fixed order, so that two grafts in opposite directions cannot deadlock."""
    while True:
        current = (a.current(), b.current())
        ordered = sorted(set(current), key=id)
        for lock in ordered:
            lock.mutex.acquire()
        if all(lock.forward is None for lock in ordered):
            return current
        for lock in reversed(ordered):
            lock.mutex.release()


def _let_go(*locks: _TreeLock) -> None:
    for lock in set(locks):
        lock.mutex.release()


def _release(lib: ctypes.CDLL, address: int, tree: _TreeLock) -> None:
    # Runs when the tree's last Python object goes, on whichever thread drops
    # it; no other thread can be inside a call on it then, since each call
    # holds one of those objects.
    lock = _hold(tree)
    try:
        if not lock.released:
            lock.released = True
            lib.TlvTree_Release(ctypes.cast(address, _node_p))
    finally:
        lock.mutex.release()


class _Owner:
    """The owner of one tree's memory, shared by the views of its nodes."""

    __slots__ = ("address", "lock", "host", "_finalizer", "__weakref__")

    def __init__(self, address: int) -> None:
        self.address = address
        self.lock = _TreeLock()
        self.host: Optional[_Owner] = None  # the tree this one was grafted into
        self._finalizer = weakref.finalize(self, _release, library(), address, self.lock)


class _Held:
    """Holds a node's tree for one operation, the native calls included:
    ctypes lets go of the GIL during a call, so without it another thread
    could release the tree under the running call."""

    __slots__ = ("view", "lock")

    def __init__(self, view: "TlvTree") -> None:
        self.view = view

    def __enter__(self) -> _node_p:
        self.lock = _hold(self.view._owner.lock)
        if self.lock.released:
            self.lock.mutex.release()
            raise ValueError("the tree of this node was released")
        return ctypes.cast(self.view._address, _node_p)

    def __exit__(self, *exc: object) -> None:
        self.lock.mutex.release()


Data = Union[bytes, bytearray, memoryview]


class TlvTree:
    """One node of a TLV tree; `TlvTree(tag)` makes a new tree.

    Safe from any thread: every operation holds its tree's lock for the whole
    of its native calls, `release` waits for a running operation, and every
    operation after it raises ValueError."""

    __slots__ = ("_address", "_owner")

    def __init__(self, tag: int) -> None:
        address = ctypes.cast(library().TlvTree_New(tag), ctypes.c_void_p).value
        if not address:
            raise MemoryError("TlvTree_New")
        self._address = address
        self._owner = _Owner(address)

    @classmethod
    def _view(cls, node: _node_p, owner: _Owner) -> Optional["TlvTree"]:
        address = ctypes.cast(node, ctypes.c_void_p).value
        if not address:
            return None
        view = cls.__new__(cls)
        view._address = address
        view._owner = owner
        return view

    @classmethod
    def _own(cls, node: _node_p, function: str) -> "TlvTree":
        address = ctypes.cast(node, ctypes.c_void_p).value
        if not address:
            raise MemoryError(function)
        view = cls.__new__(cls)
        view._address = address
        view._owner = _Owner(address)
        return view

    def _held(self) -> _Held:
        return _Held(self)

    # building
    def add_child(self, tag: int, data: Optional[Data] = None) -> "TlvTree":
        raw = bytes(data or b"")
        with self._held() as node:
            added = library().TlvTree_AddChild(node, tag, raw or None, len(raw))
            return self._added(added, "TlvTree_AddChild", raw)

    def add_integer(self, tag: int, value: int, size: int = 4) -> "TlvTree":
        if not 0 <= size <= 4:
            raise ValueError("an integer takes 0 to 4 bytes")
        with self._held() as node:
            added = library().TlvTree_AddChildInteger(node, tag, value & 0xFFFFFFFF, size)
            return self._added(added, "TlvTree_AddChildInteger", b"x" * size)

    def add_string(self, tag: int, text: Union[str, bytes]) -> "TlvTree":
        raw = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
        if b"\0" in raw:
            raise ValueError("a TLV string holds no NUL")
        with self._held() as node:
            added = library().TlvTree_AddChildString(node, tag, raw)
            return self._added(added, "TlvTree_AddChildString", b"x")

    def _added(self, node: _node_p, function: str, data: bytes) -> "TlvTree":
        # called with the tree held
        child = TlvTree._view(node, self._owner)
        if child is None:
            raise MemoryError(function)
        if data and library().TlvTree_GetLength(node) == 0:
            # the node was linked in without its data; do not leave it half made
            library().TlvTree_Release(node)
            raise MemoryError(function)
        return child

    def graft(self, child: "TlvTree") -> None:
        """Appends the tree `child` (a root) as the last child; this tree owns it then."""
        lib = library()
        here, there = _hold_both(self._owner.lock, child._owner.lock)
        try:
            if here.released or there.released:
                raise ValueError("the tree of this node was released")
            node = ctypes.cast(self._address, _node_p)
            root = ctypes.cast(child._address, _node_p)
            if child._owner.host is not None or lib.TlvTree_GetParent(root):
                raise ValueError("only a tree of its own can be grafted")
            rc = lib.TlvTree_Graft(node, root)
            if rc != 0:
                raise TlvError("TlvTree_Graft", rc)
            owner = child._owner
            owner.host = self._owner
            owner._finalizer.detach()
            if there is not here:
                there.forward = here  # one tree, one lock
        finally:
            _let_go(here, there)

    def release(self) -> None:
        """Frees the whole tree now (only on the tree's root), once any
        operation running on it has returned. Twice is harmless."""
        self._release(strict=True)

    def _release(self, strict: bool) -> None:
        owner = self._owner
        lock = _hold(owner.lock)
        try:
            if owner.host is not None:
                if strict:
                    raise ValueError("this tree was grafted into another one, which owns it")
                return
            if lock.released:
                return
            if owner.address != self._address:
                if strict:
                    raise ValueError("release the tree's root")
                return
            lock.released = True
            library().TlvTree_Release(ctypes.cast(self._address, _node_p))
        finally:
            lock.mutex.release()
        owner._finalizer.detach()

    def __enter__(self) -> "TlvTree":
        return self

    def __exit__(self, *exc: object) -> None:
        self._release(strict=False)

    # reading
    @property
    def tag(self) -> int:
        with self._held() as node:
            return int(library().TlvTree_GetTag(node))

    @tag.setter
    def tag(self, value: int) -> None:
        with self._held() as node:
            library().TlvTree_SetTag(node, value)

    @property
    def length(self) -> int:
        with self._held() as node:
            return int(library().TlvTree_GetLength(node))

    @property
    def data(self) -> bytes:
        lib = library()
        with self._held() as node:
            pointer = lib.TlvTree_GetData(node)
            return ctypes.string_at(pointer, lib.TlvTree_GetLength(node)) if pointer else b""

    @data.setter
    def data(self, value: Data) -> None:
        raw = bytes(value)
        with self._held() as node:
            rc = library().TlvTree_SetData(node, raw or None, len(raw))
        if rc != 0:
            raise TlvError("TlvTree_SetData", rc)

    def set_integer(self, value: int, size: int = 4) -> None:
        with self._held() as node:
            rc = library().TlvTree_SetDataInteger(node, value & 0xFFFFFFFF, size)
        if rc != 0:
            raise TlvError("TlvTree_SetDataInteger", rc)

    def integer(self) -> int:
        """The data read as an integer, least significant byte first."""
        return int.from_bytes(self.data, "little")

    @property
    def parent(self) -> Optional["TlvTree"]:
        with self._held() as node:
            return TlvTree._view(library().TlvTree_GetParent(node), self._owner)

    @property
    def first_child(self) -> Optional["TlvTree"]:
        with self._held() as node:
            return TlvTree._view(library().TlvTree_GetFirstChild(node), self._owner)

    @property
    def next(self) -> Optional["TlvTree"]:
        with self._held() as node:
            return TlvTree._view(library().TlvTree_GetNext(node), self._owner)

    def children(self) -> Iterator["TlvTree"]:
        child = self.first_child
        while child is not None:
            yield child
            child = child.next

    def walk(self) -> Iterator["TlvTree"]:
        """This node and its subtree, pre-order (each step holds the tree)."""
        lib = library()
        yield self
        at = self._address
        while True:
            with self._held() as top:
                view = TlvTree._view(lib.TlvTree_Iterate(ctypes.cast(at, _node_p), top),
                                     self._owner)
            if view is None:
                return
            yield view
            at = view._address

    def find(self, tag: int, index: int = 0) -> Optional["TlvTree"]:
        """The index-th node with `tag` in this subtree, pre-order, this node first."""
        with self._held() as node:
            return TlvTree._view(library().TlvTree_Find(node, tag, index), self._owner)

    def copy(self) -> "TlvTree":
        """A deep copy of this subtree as a new tree of its own."""
        with self._held() as node:
            copied = library().TlvTree_Copy(node)
        return TlvTree._own(copied, "TlvTree_Copy")

    # the byte stream
    def to_bytes(self) -> bytes:
        lib = library()
        with self._held() as node:
            size = lib.TlvTree_GetSerializationSize(node, 0)
            if size < 0:
                raise TlvError("TlvTree_GetSerializationSize", size)
            buffer = ctypes.create_string_buffer(size)
            written = lib.TlvTree_Serialize(node, 0, buffer, size)
        if written < 0:
            raise TlvError("TlvTree_Serialize", written)
        return buffer.raw[:written]

    @classmethod
    def from_bytes(cls, stream: Data) -> Optional["TlvTree"]:
        """The tree of a stream; None for a stream without a record."""
        raw = bytes(stream)
        out = _node_p()
        rc = library().TlvTree_Unserialize(ctypes.byref(out), 0, raw, len(raw))
        if rc != 0:
            raise TlvError("TlvTree_Unserialize", rc)
        if not ctypes.cast(out, ctypes.c_void_p).value:
            return None
        return cls._own(out, "TlvTree_Unserialize")

    def __eq__(self, other: object) -> bool:
        return isinstance(other, TlvTree) and other._address == self._address

    def __hash__(self) -> int:
        return hash(self._address)

    def __repr__(self) -> str:
        try:
            with self._held() as node:
                lib = library()
                return f"<TlvTree tag={lib.TlvTree_GetTag(node):#x} length={lib.TlvTree_GetLength(node)}>"
        except ValueError:
            return "<TlvTree released>"
