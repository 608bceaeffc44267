"""Names as a host shows them: every text field is a str that any UTF-8
codec encodes, strict ones included, while the raw_* fields keep the bytes
the terminal sent; and what an error says about its likely cause."""
from __future__ import annotations

import ctypes
import os
import subprocess
import sys

import pytest

import vynutilities as vyn
from conftest import NAMELESS_RS232, RS232

# raw name: how it is shown
HOSTILE = {
    b"Lobby-\xe9-11": "Lobby-\\xe9-11",  # Latin-1
    b"\xff\xfe": "\\xff\\xfe",  # never UTF-8
    b"Cut-\xc3": "Cut-\\xc3",  # a sequence cut short
    b"Sur-\xed\xa0\x80": "Sur-\\xed\\xa0\\x80",  # an encoded surrogate
    b"Long-\xc0\xaf": "Long-\\xc0\\xaf",  # an overlong slash
    b"Big-\xf4\x90\x80\x80": "Big-\\xf4\\x90\\x80\\x80",  # past U+10FFFF
    b"Caf\xc3\xa9": "Caf\u00e9",  # UTF-8 as it is
    b"\xe2\x80\xaeevil": "\u202eevil",  # a valid character, however it shows
    b"Bell\x07-\x1b[2J": "Bell\x07-\x1b[2J",  # control characters are valid UTF-8
    b"\xff" * 246: "\\xff" * 246,  # a long one: 984 characters shown
}

PRINT_ALL = r"""
import vynutilities as vyn
vyn.authorize(0xFFFE, 0x8001)
for t in vyn.find_ip():
    print("ip", t.name, t.address, t.mac)
for t in vyn.find_usb() + vyn.find_rs232():
    print(t.transport, t.name, t.port, t.alias)
stored = vyn.activated()
print("activated", stored.name if stored else None)
"""


def test_every_hostile_name_is_text_and_keeps_its_bytes(ip_sim, no_activation):
    ip_sim([[name, b"--from", b"198.51.100.%d" % (10 + i)] for i, name in enumerate(HOSTILE)])
    found = {t.raw_name: t for t in vyn.find_ip()}
    assert set(found) == set(HOSTILE)
    for raw, shown in HOSTILE.items():
        t = found[raw]
        assert t.name == shown
        t.name.encode("utf-8", "strict")
    # activation passes the raw bytes back, not what was shown
    vyn.activate(found[b"Sur-\xed\xa0\x80"])
    stored = vyn.activated()
    assert stored.raw_name == b"Sur-\xed\xa0\x80" and stored.name == "Sur-\\xed\\xa0\\x80"
    assert [t.raw_name for t in vyn.find_ip() if t.activated] == [b"Sur-\xed\xa0\x80"]


def test_print_succeeds_for_every_name_under_a_strict_utf8_stdout(
        testbed, in_host_dir, ip_sim, no_activation):
    ip_sim([[name, b"--from", b"198.51.100.%d" % (10 + i)] for i, name in enumerate(HOSTILE)])
    vyn.activate(vyn.IpTerminal(b"198.51.100.10", b"02:00:5e:00:00:0a", b"Stored-\xff"))
    env = dict(os.environ, PYTHONIOENCODING="utf-8:strict")
    # the testbed lives in the C environment only; the child needs it too
    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    env["UMOCKDEV_DIR"] = os.fsdecode(getenv(b"UMOCKDEV_DIR"))
    out = subprocess.run([sys.executable, "-c", PRINT_ALL], env=env, capture_output=True)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    text = out.stdout.decode("utf-8", "strict")
    for shown in HOSTILE.values():
        assert f"ip {shown} " in text
    assert "usb Kiosk-USB-1 ttyACM0 posterm" in text
    assert "usb Kiosk-\\xff-USB-2 ttyUSB0" in text
    assert "rs232 Till-\\xc3-\u202e-6 /dev/ttyS6" in text
    assert "activated Stored-\\xff" in text


def test_a_terminal_without_a_name_is_not_listed_and_raises_with_its_cause(testbed, no_activation):
    assert f"/dev/ttyS{NAMELESS_RS232}" not in {t.port for t in vyn.find_rs232()}
    vyn.activate_port("rs232", "ttyS1")
    with pytest.raises(vyn.VynError) as err:
        vyn.activate_port("rs232", f"ttyS{NAMELESS_RS232}")
    assert err.value.code == 0 and "gave no name" in str(err.value)
    assert vyn.activated().raw_name == RS232[1]


# A name the activated-terminal file cannot hold is refused; "=" is not among
# them: a value ends only at ";", so it reads back whole.
@pytest.mark.parametrize("name", [b"Till;1", b"Till\r1", b"Till\n1"])
def test_a_name_the_file_cannot_hold_raises_and_keeps_the_stored_terminal(name, no_activation):
    vyn.activate(vyn.IpTerminal(b"198.51.100.10", b"02:00:5e:00:00:0a", b"Before"))
    with pytest.raises(vyn.VynError) as err:
        vyn.activate(vyn.IpTerminal(b"198.51.100.11", b"02:00:5e:00:00:0b", name))
    assert err.value.code == 0 and "cannot be stored" in str(err.value)
    assert vyn.activated().raw_name == b"Before"


def test_an_equals_sign_is_stored_and_reads_back(no_activation):
    vyn.activate(vyn.IpTerminal(b"198.51.100.11", b"02:00:5e:00:00:0b", b"Till=1"))
    assert vyn.activated().raw_name == b"Till=1"


@pytest.mark.parametrize("field", ["raw_address", "raw_mac", "raw_name"])
def test_a_field_no_record_can_carry_is_refused_before_the_call(field, no_activation):
    fields = {"raw_address": b"198.51.100.10", "raw_mac": b"02:00:5e:00:00:0a", "raw_name": b"T"}
    for bad in (fields[field] + b"\0tail", b"x" * 300):
        with pytest.raises(ValueError):
            vyn.activate(vyn.IpTerminal(**dict(fields, **{field: bad})))
    assert vyn.activated() is None
    with pytest.raises(ValueError):
        vyn.activate_port("usb", b"ttyACM0\0")


@pytest.mark.parametrize(
    "function, code, cause",
    [
        ("getIPDevices", 7, "port 65003"),
        ("activateUSBDevice", 9, "another program holds it"),
        ("activateRS232Device", 9, "not in its group"),
        ("activateIPDevice", 0, "';', a line break or NUL"),
        ("activateRS232Device", 0, "gave no name"),
        ("getUSBDevices", 0, "udev"),
        ("getRS232Devices", 4, vyn.MEANINGS[4]),
    ],
)
def test_each_error_says_its_likely_cause(function, code, cause):
    err = vyn.VynError(function, code)
    assert cause in err.meaning and cause in str(err) and err.meaning == vyn.meaning(function, code)
