"""TLV trees over the library's TlvTree_* functions.

A `TlvTree` is a view of one node. The Python object made for a root (by
`TlvTree(tag)`, `from_bytes` or `copy`) owns the tree and releases it when it is
collected or `release()` is called; views of its nodes keep it alive. Grafting
a root into another tree hands it over: from then on its new parent's tree owns
it, and it is released with that tree, never on its own.
"""
from __future__ import annotations

import ctypes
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


def _release(lib: ctypes.CDLL, state: list) -> None:
    address, owned = state
    if owned and address:
        lib.TlvTree_Release(ctypes.cast(address, _node_p))
    state[1] = False


class _Owner:
    """The owner of one tree's memory, shared by the views of its nodes."""

    def __init__(self, address: int) -> None:
        self.state = [address, True]
        self.host: Optional[_Owner] = None  # the tree this one was grafted into
        self.released = False
        self._finalizer = weakref.finalize(self, _release, library(), self.state)

    def alive(self) -> bool:
        owner: Optional[_Owner] = self
        while owner is not None:
            if owner.released:
                return False
            owner = owner.host
        return True

    def hand_over(self, host: "_Owner") -> None:
        self.state[1] = False
        self.host = host
        self._finalizer.detach()

    def release(self) -> None:
        if self.host is not None:
            raise ValueError("this tree was grafted into another one, which owns it")
        if not self.released:
            self._finalizer()
            self.released = True


Data = Union[bytes, bytearray, memoryview]


class TlvTree:
    """One node of a TLV tree; `TlvTree(tag)` makes a new tree."""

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

    def _node(self) -> _node_p:
        if not self._owner.alive():
            raise ValueError("the tree of this node was released")
        return ctypes.cast(self._address, _node_p)

    # building
    def add_child(self, tag: int, data: Optional[Data] = None) -> "TlvTree":
        raw = bytes(data or b"")
        node = library().TlvTree_AddChild(self._node(), tag, raw or None, len(raw))
        return self._added(node, "TlvTree_AddChild", raw)

    def add_integer(self, tag: int, value: int, size: int = 4) -> "TlvTree":
        if not 0 <= size <= 4:
            raise ValueError("an integer takes 0 to 4 bytes")
        node = library().TlvTree_AddChildInteger(self._node(), tag, value & 0xFFFFFFFF, size)
        return self._added(node, "TlvTree_AddChildInteger", b"x" * size)

    def add_string(self, tag: int, text: Union[str, bytes]) -> "TlvTree":
        raw = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
        if b"\0" in raw:
            raise ValueError("a TLV string holds no NUL")
        node = library().TlvTree_AddChildString(self._node(), tag, raw)
        return self._added(node, "TlvTree_AddChildString", b"x")

    def _added(self, node: _node_p, function: str, data: bytes) -> "TlvTree":
        child = TlvTree._view(node, self._owner)
        if child is None:
            raise MemoryError(function)
        if data and child.length == 0:
            # the node was linked in without its data; do not leave it half made
            library().TlvTree_Release(node)
            raise MemoryError(function)
        return child

    def graft(self, child: "TlvTree") -> None:
        """Appends the tree `child` (a root) as the last child; this tree owns it then."""
        if child._owner.host is not None or child.parent is not None:
            raise ValueError("only a tree of its own can be grafted")
        rc = library().TlvTree_Graft(self._node(), child._node())
        if rc != 0:
            raise TlvError("TlvTree_Graft", rc)
        child._owner.hand_over(self._owner)

    def release(self) -> None:
        """Frees the whole tree now (only on the tree's root)."""
        if self._owner.released:
            return
        if self.parent is not None:
            raise ValueError("release the tree's root")
        self._owner.release()

    def __enter__(self) -> "TlvTree":
        return self

    def __exit__(self, *exc: object) -> None:
        if self._owner.alive() and self._owner.host is None and self.parent is None:
            self.release()

    # reading
    @property
    def tag(self) -> int:
        return int(library().TlvTree_GetTag(self._node()))

    @tag.setter
    def tag(self, value: int) -> None:
        library().TlvTree_SetTag(self._node(), value)

    @property
    def length(self) -> int:
        return int(library().TlvTree_GetLength(self._node()))

    @property
    def data(self) -> bytes:
        node = self._node()
        lib = library()
        pointer = lib.TlvTree_GetData(node)
        return ctypes.string_at(pointer, lib.TlvTree_GetLength(node)) if pointer else b""

    @data.setter
    def data(self, value: Data) -> None:
        raw = bytes(value)
        rc = library().TlvTree_SetData(self._node(), raw or None, len(raw))
        if rc != 0:
            raise TlvError("TlvTree_SetData", rc)

    def set_integer(self, value: int, size: int = 4) -> None:
        rc = library().TlvTree_SetDataInteger(self._node(), value & 0xFFFFFFFF, size)
        if rc != 0:
            raise TlvError("TlvTree_SetDataInteger", rc)

    def integer(self) -> int:
        """The data read as an integer, least significant byte first."""
        return int.from_bytes(self.data, "little")

    @property
    def parent(self) -> Optional["TlvTree"]:
        return TlvTree._view(library().TlvTree_GetParent(self._node()), self._owner)

    @property
    def first_child(self) -> Optional["TlvTree"]:
        return TlvTree._view(library().TlvTree_GetFirstChild(self._node()), self._owner)

    @property
    def next(self) -> Optional["TlvTree"]:
        return TlvTree._view(library().TlvTree_GetNext(self._node()), self._owner)

    def children(self) -> Iterator["TlvTree"]:
        child = self.first_child
        while child is not None:
            yield child
            child = child.next

    def walk(self) -> Iterator["TlvTree"]:
        """This node and its subtree, pre-order."""
        lib = library()
        top = self._node()
        yield self
        node = lib.TlvTree_Iterate(top, top)
        while True:
            view = TlvTree._view(node, self._owner)
            if view is None:
                return
            yield view
            node = lib.TlvTree_Iterate(view._node(), self._node())

    def find(self, tag: int, index: int = 0) -> Optional["TlvTree"]:
        """The index-th node with `tag` in this subtree, pre-order, this node first."""
        return TlvTree._view(library().TlvTree_Find(self._node(), tag, index), self._owner)

    def copy(self) -> "TlvTree":
        """A deep copy of this subtree as a new tree of its own."""
        return TlvTree._own(library().TlvTree_Copy(self._node()), "TlvTree_Copy")

    # the byte stream
    def to_bytes(self) -> bytes:
        lib = library()
        node = self._node()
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
        if not self._owner.alive():
            return "<TlvTree released>"
        return f"<TlvTree tag={self.tag:#x} length={self.length}>"
