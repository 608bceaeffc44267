"""Finding, activating and reading back terminals."""
from __future__ import annotations

import ctypes
import enum
import threading
import time
from dataclasses import dataclass
from typing import List, Optional, Union

from ._native import IPDevice, SerialDevice, library


class Result(enum.IntEnum):
    """The library's result codes (one numbering for every terminal function)."""

    GENERIC = 0
    OK = 1
    BUFFER_TOO_SMALL = 2
    READ_PORT = 3
    NOTHING_RECEIVED = 4
    READ_FILE = 5
    WRITE_FILE = 6
    SOCKET = 7
    RESOURCES = 8
    OPEN_PORT = 9
    WRITE_PORT = 10


MEANINGS = {
    0: "generic failure: no udev context, a null argument, or the terminal answered without a name",
    1: "success",
    2: "buffer too small: the terminals did not fit, or the stored name is too long",
    3: "the port cannot be read",
    4: "the terminal sent nothing",
    5: "the activated-terminal file cannot be opened",
    6: "the activated-terminal file cannot be opened for writing",
    7: "the UDP sockets cannot be set up: another IP search, of this program or another, may "
       "hold port 65003",
    8: "the library could not obtain memory or another resource",
    9: "the port cannot be opened: it is missing or no character device, the user may not open "
       "it (not in its group, usually dialout), or another program holds it (a UUCP lock, "
       "flock or exclusive mode)",
    10: "the request cannot be written to the port",
}

#: Where one function's code has a likelier cause than the table above says.
_CAUSES = {
    ("activateIPDevice", 0): "the name, address or MAC cannot be stored: it holds ';', a "
                             "line break or NUL",
    ("activateUSBDevice", 0): "the terminal gave no name, or its name cannot be stored (it "
                              "holds ';', a line break or NUL)",
    ("activateRS232Device", 0): "the terminal gave no name, or its name cannot be stored (it "
                                "holds ';', a line break or NUL)",
    ("getUSBDevices", 0): "no udev context: udev cannot be reached",
}


def meaning(function: str, code: int) -> str:
    """The likely cause of a result code of one of the library's functions."""
    return _CAUSES.get((function, code)) or MEANINGS.get(code, "unknown result")


class VynError(Exception):
    """A library call failed; `code` is its result, `meaning` its likely cause."""

    def __init__(self, function: str, code: int) -> None:
        self.function = function
        self.code = code
        self.meaning = meaning(function, code)
        super().__init__(f"{function}: result {code} ({self.meaning})")


class TerminalType(enum.IntEnum):
    """Type codes of the activated-terminal file."""

    USB = 0
    RS232 = 2
    IP = 3


def _text(raw: bytes) -> str:
    # Names come from terminals and need not be UTF-8. Shown, a byte that is
    # not UTF-8 becomes \xNN: the text then encodes under any UTF-8 codec,
    # strict ones included (print() under a UTF-8 locale); the exact bytes
    # stay in the raw_* fields, which activation passes back.
    return raw.decode("utf-8", "backslashreplace")


def _raw(value: Union[str, bytes]) -> bytes:
    return value if isinstance(value, bytes) else value.encode("utf-8", "surrogateescape")


@dataclass(frozen=True)
class IpTerminal:
    """One terminal of the IP search; the raw_* fields are the bytes as found."""

    raw_address: bytes
    raw_mac: bytes
    raw_name: bytes
    activated: bool = False
    use_ssl: int = 0

    @property
    def address(self) -> str:
        return _text(self.raw_address)

    @property
    def mac(self) -> str:
        return _text(self.raw_mac)

    @property
    def name(self) -> str:
        return _text(self.raw_name)

    transport = "ip"


@dataclass(frozen=True)
class SerialTerminal:
    """One terminal of a serial search (transport "usb" or "rs232")."""

    transport: str
    raw_port: bytes
    raw_name: bytes
    raw_alias: bytes = b""
    activated: bool = False

    @property
    def port(self) -> str:
        return _text(self.raw_port)

    @property
    def name(self) -> str:
        return _text(self.raw_name)

    @property
    def alias(self) -> str:
        return _text(self.raw_alias)


Terminal = Union[IpTerminal, SerialTerminal]


@dataclass(frozen=True)
class Activated:
    """The stored terminal: its name and type code."""

    raw_name: bytes
    type: int

    @property
    def name(self) -> str:
        return _text(self.raw_name)


# The library takes no lock: one IP search per host, one USB search at a time
# and no authorization during it, and the log moved only while nothing runs.
_ip_lock = threading.Lock()
_usb_lock = threading.Lock()
_rs232_lock = threading.Lock()

#: The IP search's first room in records, its last, and the pause between two
#: calls: on result 2 the reported size is only a lower bound (terminals that
#: answered after the search stopped listening are not in it), so the room is
#: doubled; the pause lets answers still on the way to the first call die out.
IP_FIRST_ROOM = 32
IP_MAX_ROOM = 4096
IP_RETRY_PAUSE = 0.02
#: Serial searches report the exact size; terminals may still appear between
#: two calls.
SERIAL_ATTEMPTS = 5


def find_ip(room: int = IP_FIRST_ROOM) -> List[IpTerminal]:
    """Terminals on every IPv4 broadcast network of the host.

    `room` is the first room in records (the search listens longer for a
    larger room); on result 2 it is doubled up to 4096 records."""
    if room < 1:
        raise ValueError("room must be at least 1 record")
    lib = library()
    with _ip_lock:
        while True:
            devices = (IPDevice * room)()
            size = ctypes.c_uint(ctypes.sizeof(devices))
            count = ctypes.c_int(0)
            rc = lib.getIPDevices(devices, ctypes.byref(size), ctypes.byref(count))
            if rc == Result.OK:
                return [
                    IpTerminal(d.AddrIP, d.AddrMAC, d.Name, d.Activated == 1, d.UseSsl)
                    for d in devices[: count.value]
                ]
            if rc != Result.BUFFER_TOO_SMALL or room >= IP_MAX_ROOM:
                raise VynError("getIPDevices", rc)
            needed = size.value // ctypes.sizeof(IPDevice)
            grown = room * 2
            while grown < needed:
                grown *= 2
            room = min(grown, IP_MAX_ROOM)
            time.sleep(IP_RETRY_PAUSE)


def _find_serial(function: str, transport: str, lock: threading.Lock) -> List[SerialTerminal]:
    fn = getattr(library(), function)
    with lock:
        size = ctypes.c_uint(0)
        count = ctypes.c_int(0)
        rc = fn(None, ctypes.byref(size), ctypes.byref(count))
        for _ in range(SERIAL_ATTEMPTS):
            if rc not in (Result.OK, Result.BUFFER_TOO_SMALL):
                raise VynError(function, rc)
            records = max(1, size.value // ctypes.sizeof(SerialDevice))
            devices = (SerialDevice * records)()
            size = ctypes.c_uint(ctypes.sizeof(devices))
            rc = fn(devices, ctypes.byref(size), ctypes.byref(count))
            if rc == Result.OK:
                return [
                    SerialTerminal(transport, d.Port, d.Name, d.Alias, d.Activated == 1)
                    for d in devices[: count.value]
                ]
        raise VynError(function, rc)


def find_usb() -> List[SerialTerminal]:
    """Terminals on USB serial ports of authorized vendor/product pairs; the
    alias rules are read from vynutilities.properties in the working directory."""
    return _find_serial("getUSBDevices", "usb", _usb_lock)


def find_rs232() -> List[SerialTerminal]:
    """Terminals on /dev/ttyS0 to /dev/ttyS31 (every port that opens is asked)."""
    return _find_serial("getRS232Devices", "rs232", _rs232_lock)


def activate(terminal: Terminal) -> None:
    """Stores the terminal as the activated one. A serial terminal is asked
    its name again first and is stored only when it answers."""
    lib = library()
    if isinstance(terminal, IpTerminal):
        d = IPDevice()
        fields = (("AddrIP", terminal.raw_address), ("AddrMAC", terminal.raw_mac),
                  ("Name", terminal.raw_name))
        for field, raw in fields:
            _c_text(raw, getattr(IPDevice, field).size - 1, field)
        d.AddrIP, d.AddrMAC, d.Name = (raw for _, raw in fields)
        d.UseSsl = terminal.use_ssl
        _check("activateIPDevice", lib.activateIPDevice(ctypes.byref(d)))
    elif isinstance(terminal, SerialTerminal):
        port = _c_text(terminal.raw_port, 255, "port")
        if terminal.transport == "rs232":
            # RS232 records carry the full path; activation takes the name alone
            if port.startswith(b"/dev/"):
                port = port[5:]
            _check("activateRS232Device", lib.activateRS232Device(port))
        elif terminal.transport == "usb":
            _check("activateUSBDevice", lib.activateUSBDevice(port))
        else:
            raise ValueError(f"unknown transport {terminal.transport!r}")
    else:
        raise TypeError("activate takes an IpTerminal or a SerialTerminal")


def activate_port(transport: str, port: Union[str, bytes]) -> None:
    """Activates a serial terminal by port name (without "/dev/")."""
    activate(SerialTerminal(transport, _raw(port), b""))


def activated() -> Optional[Activated]:
    """The stored terminal, or None when nothing was activated yet."""
    lib = library()
    room = 256
    while True:
        name = ctypes.create_string_buffer(room)
        kind = ctypes.c_int(-1)
        rc = lib.getActivatedDevice(name, room, ctypes.byref(kind))
        if rc == Result.OK:
            return Activated(name.value, kind.value)
        if rc == Result.READ_FILE:
            return None
        if rc != Result.BUFFER_TOO_SMALL or room >= 1 << 20:
            raise VynError("getActivatedDevice", rc)
        room *= 4


def authorize(vendor: int, product: int) -> None:
    """Authorizes a USB vendor/product pair for find_usb."""
    for v in (vendor, product):
        if not 0 <= v <= 0xFFFF:
            raise ValueError(f"USB identifier {v:#x} is not 16 bits")
    with _usb_lock:
        library().addAuthorizedVidPid(vendor, product)


def set_log_path(path: Union[str, bytes, None]) -> bool:
    """Moves the library's log; None restores the default. True when the path
    was taken."""
    raw = None if path is None else _raw(path)
    if raw is not None and not 1 <= len(raw) <= 255:
        raise ValueError("a log path has 1 to 255 bytes")
    if raw is not None and b"\0" in raw:
        raise ValueError("a log path holds no NUL")
    with _ip_lock, _usb_lock, _rs232_lock:
        return library().setVynUtilitiesLogPath(raw, 0 if raw is None else len(raw)) == 1


def _c_text(raw: bytes, most: int, what: str) -> bytes:
    # the C side reads up to the first NUL, so such a text would pass for
    # another one; and a record's field holds only so many bytes
    if b"\0" in raw:
        raise ValueError(f"{what} holds a NUL: no C text can carry it")
    if len(raw) > most:
        raise ValueError(f"{what} has {len(raw)} bytes; the record holds {most}")
    return raw


def _check(function: str, rc: int) -> None:
    if rc != Result.OK:
        raise VynError(function, rc)
