"""TlvTree: building, walking, the byte stream and who releases what."""
from __future__ import annotations

import gc

import pytest

from vynutilities import TlvError, TlvTree

# root 0x10 (no data) with the children 0x20 "ab" and 0x21 (its child 0x30 = 7, 1 byte)
GOLDEN = bytes.fromhex(
    "00010000"
    "81" "10000000" "00000000" "82"
    "81" "20000000" "02000000" "6162"
    "81" "21000000" "00000000" "82"
    "81" "30000000" "01000000" "07"
    "83" "83" "ff"
)


def build() -> TlvTree:
    root = TlvTree(0x10)
    root.add_child(0x20, b"ab")
    root.add_child(0x21).add_integer(0x30, 7, 1)
    return root


def test_build_walk_find_and_stream():
    root = build()
    assert [n.tag for n in root.walk()] == [0x10, 0x20, 0x21, 0x30]
    assert [n.tag for n in root.children()] == [0x20, 0x21]
    leaf = root.find(0x30)
    assert leaf is not None and leaf.integer() == 7 and leaf.parent.tag == 0x21
    assert root.find(0x30, 1) is None and root.find(0x99) is None
    assert [n.tag for n in root.find(0x21).walk()] == [0x21, 0x30]  # its subtree only
    assert root.to_bytes() == GOLDEN


def test_round_trip_and_edits():
    tree = TlvTree.from_bytes(GOLDEN)
    assert tree is not None and tree.to_bytes() == GOLDEN
    node = tree.find(0x20)
    node.data = b"\x00\xffxyz"
    node.tag = 0x22
    tree.find(0x30).set_integer(0x01020304)
    again = TlvTree.from_bytes(tree.to_bytes())
    assert again.find(0x22).data == b"\x00\xffxyz"
    assert again.find(0x30).data == bytes([4, 3, 2, 1])
    node.data = b""
    assert node.length == 0 and node.data == b""
    s = tree.add_string(0x40, "h\u00e9")
    assert s.data == "h\u00e9".encode() + b"\0"


@pytest.mark.parametrize(
    "stream, code",
    [
        (b"", -1005),
        (b"\x00\x01", -1003),
        (b"\x00\x02\x00\x00\xff", -1000),
        (GOLDEN[:-3], -1003),
    ],
)
def test_bad_streams_raise_the_code(stream, code):
    with pytest.raises(TlvError) as err:
        TlvTree.from_bytes(stream)
    assert err.value.code == code


def test_a_stream_without_a_record_gives_none():
    assert TlvTree.from_bytes(bytes.fromhex("00010000ff")) is None


def test_grafted_tree_belongs_to_its_new_parent():
    parent = build()
    child = TlvTree(0x50)
    grandchild = child.add_child(0x51, b"z")
    parent.graft(child)
    assert child.parent == parent and parent.find(0x51) == grandchild
    # dropping the child's own object must not free what the parent now holds
    del child
    gc.collect()
    assert parent.find(0x51).data == b"z"
    # a grafted tree can neither be released on its own nor grafted again
    other = TlvTree(0x60)
    with pytest.raises(ValueError):
        other.graft(parent.find(0x50))
    with pytest.raises(ValueError):
        parent.find(0x50).release()
    # the parent's release frees the grafted tree too; views of it are dead
    parent.release()
    with pytest.raises(ValueError):
        grandchild.data
    with pytest.raises(ValueError):
        parent.tag
    parent.release()  # twice is harmless


def test_views_keep_their_tree_alive():
    leaf = build().find(0x30)
    gc.collect()
    assert leaf.integer() == 7 and leaf.parent.parent.tag == 0x10


def test_copy_is_a_tree_of_its_own():
    root = build()
    sub = root.find(0x21).copy()
    assert sub.parent is None and [n.tag for n in sub.walk()] == [0x21, 0x30]
    root.release()
    assert sub.find(0x30).integer() == 7


def test_graft_into_itself_is_refused():
    root = build()
    with root:
        with pytest.raises(TlvError) as err:
            root.find(0x21).graft(root)
        assert err.value.code == -1006
    with pytest.raises(ValueError):
        root.tag
