"""libVynUtilities for Python: find the terminals a host can reach (IP, USB,
RS232), remember the one its user activated, and build TLV trees.

The shared library is loaded by its soname, libVynUtilities.so.1, at the
first call; set VYNUTILITIES_LIBRARY to load another file (a build tree's).
"""
from ._native import LIBRARY_ENV, SONAME
from .terminals import (
    IP_FIRST_ROOM,
    IP_MAX_ROOM,
    MEANINGS,
    Activated,
    IpTerminal,
    Result,
    SerialTerminal,
    Terminal,
    TerminalType,
    VynError,
    activate,
    activate_port,
    activated,
    authorize,
    find_ip,
    find_rs232,
    find_usb,
    meaning,
    set_log_path,
)
from .tlv import TlvError, TlvTree

__all__ = [
    "LIBRARY_ENV", "SONAME", "IP_FIRST_ROOM", "IP_MAX_ROOM", "MEANINGS", "Activated",
    "IpTerminal", "Result", "SerialTerminal", "Terminal", "TerminalType", "VynError",
    "activate", "activate_port", "activated", "authorize", "find_ip", "find_rs232",
    "find_usb", "meaning", "set_log_path", "TlvError", "TlvTree",
]
