"""Loading libVynUtilities and declaring its C interface for ctypes."""
from __future__ import annotations

import ctypes
import os
import threading

#: Names another file to load instead of the installed library (a build tree).
LIBRARY_ENV = "VYNUTILITIES_LIBRARY"
SONAME = "libVynUtilities.so.1"


class IPDevice(ctypes.Structure):
    """IPDevice_t: 296 bytes, no padding."""

    _fields_ = [
        ("AddrIP", ctypes.c_char * 20),
        ("AddrMAC", ctypes.c_char * 20),
        ("Activated", ctypes.c_int32),
        ("Name", ctypes.c_char * 248),
        ("UseSsl", ctypes.c_int32),
    ]


class SerialDevice(ctypes.Structure):
    """SerialDevice_t: 284 bytes, no padding."""

    _fields_ = [
        ("Port", ctypes.c_char * 16),
        ("Activated", ctypes.c_int32),
        ("Name", ctypes.c_char * 248),
        ("Alias", ctypes.c_char * 16),
    ]


assert ctypes.sizeof(IPDevice) == 296 and IPDevice.UseSsl.offset == 292
assert ctypes.sizeof(SerialDevice) == 284 and SerialDevice.Alias.offset == 268


class TlvNode(ctypes.Structure):
    """sTLV_TREE_NODE; only ever reached through the library's functions."""


TlvNode._fields_ = [
    ("parent", ctypes.POINTER(TlvNode)),
    ("tag", ctypes.c_uint),
    ("length", ctypes.c_uint),
    ("data", ctypes.POINTER(ctypes.c_ubyte)),
    ("previous", ctypes.POINTER(TlvNode)),
    ("next", ctypes.POINTER(TlvNode)),
    ("firstChild", ctypes.POINTER(TlvNode)),
    ("lastChild", ctypes.POINTER(TlvNode)),
]

_uint_p = ctypes.POINTER(ctypes.c_uint)
_int_p = ctypes.POINTER(ctypes.c_int)
_node_p = ctypes.POINTER(TlvNode)
_c = ctypes

# name: (result type, argument types)
PROTOTYPES = {
    "getIPDevices": (_c.c_int, [_c.POINTER(IPDevice), _uint_p, _int_p]),
    "getUSBDevices": (_c.c_int, [_c.POINTER(SerialDevice), _uint_p, _int_p]),
    "getRS232Devices": (_c.c_int, [_c.POINTER(SerialDevice), _uint_p, _int_p]),
    "activateIPDevice": (_c.c_int, [_c.POINTER(IPDevice)]),
    "activateUSBDevice": (_c.c_int, [_c.c_char_p]),
    "activateRS232Device": (_c.c_int, [_c.c_char_p]),
    "getActivatedDevice": (_c.c_int, [_c.c_char_p, _c.c_uint, _int_p]),
    "setVynUtilitiesLogPath": (_c.c_int, [_c.c_char_p, _c.c_int]),
    "addAuthorizedVidPid": (_c.c_int, [_c.c_uint16, _c.c_uint16]),
    "TlvTree_New": (_node_p, [_c.c_uint]),
    "TlvTree_AddChild": (_node_p, [_node_p, _c.c_uint, _c.c_void_p, _c.c_uint]),
    "TlvTree_AddChildInteger": (_node_p, [_node_p, _c.c_uint, _c.c_uint, _c.c_uint]),
    "TlvTree_AddChildString": (_node_p, [_node_p, _c.c_uint, _c.c_char_p]),
    "TlvTree_Graft": (_c.c_int, [_node_p, _node_p]),
    "TlvTree_Release": (None, [_node_p]),
    "TlvTree_Serialize": (_c.c_int, [_node_p, _c.c_uint, _c.c_void_p, _c.c_uint]),
    "TlvTree_GetSerializationSize": (_c.c_int, [_node_p, _c.c_uint]),
    "TlvTree_Unserialize": (_c.c_int, [_c.POINTER(_node_p), _c.c_uint, _c.c_char_p, _c.c_uint]),
    "TlvTree_Find": (_node_p, [_node_p, _c.c_uint, _c.c_uint]),
    "TlvTree_Iterate": (_node_p, [_node_p, _node_p]),
    "TlvTree_GetFirstChild": (_node_p, [_node_p]),
    "TlvTree_GetParent": (_node_p, [_node_p]),
    "TlvTree_GetNext": (_node_p, [_node_p]),
    "TlvTree_GetTag": (_c.c_uint, [_node_p]),
    "TlvTree_GetLength": (_c.c_uint, [_node_p]),
    "TlvTree_GetData": (_c.c_void_p, [_node_p]),
    "TlvTree_SetData": (_c.c_int, [_node_p, _c.c_void_p, _c.c_uint]),
    "TlvTree_SetDataString": (_c.c_int, [_node_p, _c.c_char_p]),
    "TlvTree_SetDataInteger": (_c.c_int, [_node_p, _c.c_uint, _c.c_uint]),
    "TlvTree_SetTag": (None, [_node_p, _c.c_uint]),
    "TlvTree_Copy": (_node_p, [_node_p]),
}

_lock = threading.Lock()
_lib: ctypes.CDLL | None = None


def library() -> ctypes.CDLL:
    """The loaded library, loaded at the first use (its load hook truncates
    the default log, so importing the package alone does not load it)."""
    global _lib
    with _lock:
        if _lib is None:
            path = os.environ.get(LIBRARY_ENV) or SONAME
            lib = ctypes.CDLL(path)
            for name, (restype, argtypes) in PROTOTYPES.items():
                fn = getattr(lib, name)
                fn.restype = restype
                fn.argtypes = argtypes
            _lib = lib
        return _lib
