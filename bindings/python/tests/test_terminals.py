"""The terminal functions end to end: simulated IP terminals on the
sandbox's network, serial terminals in the umockdev testbed."""
from __future__ import annotations

import os

import pytest

import vynutilities as vyn
from conftest import ACTIVATION_FILE, RS232


def test_find_ip_reports_every_terminal_with_raw_bytes(ip_sim, no_activation):
    ip_sim([
        [b"Lobby-IP-10", b"--from", b"198.51.100.10", b"--mac", b"02:00:5e:00:00:0a"],
        [b"Lobby-\xe9-11", b"--from", b"198.51.100.11", b"--mac", b"02:00:5e:00:00:0b"],
    ])
    found = {t.raw_name: t for t in vyn.find_ip()}
    assert set(found) == {b"Lobby-IP-10", b"Lobby-\xe9-11"}
    latin = found[b"Lobby-\xe9-11"]
    assert (latin.address, latin.mac) == ("198.51.100.11", "02:00:5e:00:00:0b")
    # shown with the byte that is not UTF-8 as \xNN; the raw bytes are kept
    assert latin.name == "Lobby-\\xe9-11"
    assert latin.raw_name == b"Lobby-\xe9-11"
    assert not any(t.activated for t in found.values())


def test_find_ip_grows_the_room_past_what_the_first_call_reported(ip_sim):
    # 40 terminals answering at once do not fit the first room of 32 records
    ip_sim([[f"T-{i:02d}".encode()] for i in range(40)])
    names = sorted(t.name for t in vyn.find_ip())
    assert names == [f"T-{i:02d}" for i in range(40)]


def test_find_ip_with_a_room_of_one_still_finds_all(ip_sim):
    ip_sim([[b"A"], [b"B"], [b"C"]])
    assert sorted(t.name for t in vyn.find_ip(room=1)) == ["A", "B", "C"]
    with pytest.raises(ValueError):
        vyn.find_ip(room=0)


def test_ip_activation_keeps_the_raw_name_and_reads_back(ip_sim, no_activation):
    assert vyn.activated() is None
    ip_sim([[b"Caf\xe9-\x01", b"--mac", b"02:00:5e:00:00:01"], [b"Other"]])
    target = next(t for t in vyn.find_ip() if t.raw_name == b"Caf\xe9-\x01")
    vyn.activate(target)
    stored = vyn.activated()
    assert stored is not None
    assert (stored.raw_name, stored.type) == (b"Caf\xe9-\x01", vyn.TerminalType.IP)
    marked = [t.raw_name for t in vyn.find_ip() if t.activated]
    assert marked == [b"Caf\xe9-\x01"]


def test_find_usb_with_alias_and_a_pair_above_0x7fff(in_host_dir, no_activation):
    before = {t.port for t in vyn.find_usb()}
    assert "ttyUSB0" not in before  # not authorized yet
    vyn.authorize(0xFFFE, 0x8001)
    found = {t.port: t for t in vyn.find_usb()}
    assert set(found) == {"ttyACM0", "ttyUSB0"}
    assert (found["ttyACM0"].name, found["ttyACM0"].alias) == ("Kiosk-USB-1", "posterm")
    assert found["ttyUSB0"].raw_name == b"Kiosk-\xff-USB-2"
    assert {t.transport for t in found.values()} == {"usb"}

    vyn.activate(found["ttyUSB0"])
    stored = vyn.activated()
    assert (stored.raw_name, stored.type) == (b"Kiosk-\xff-USB-2", vyn.TerminalType.USB)
    assert [t.port for t in vyn.find_usb() if t.activated] == ["ttyUSB0"]


def test_find_rs232_and_activate_by_record(testbed, no_activation):
    found = {t.port: t for t in vyn.find_rs232()}
    assert {p: t.raw_name for p, t in found.items()} == {
        f"/dev/ttyS{n}": name for n, name in RS232.items()
    }
    vyn.activate(found["/dev/ttyS4"])
    stored = vyn.activated()
    assert (stored.name, stored.type) == ("Till-RS232-4", vyn.TerminalType.RS232)
    assert [t.port for t in vyn.find_rs232() if t.activated] == ["/dev/ttyS4"]


@pytest.mark.parametrize(
    "transport, port, code",
    [
        ("usb", "ttyNOWHERE", vyn.Result.OPEN_PORT),  # no such node
        ("rs232", "ttyS7", vyn.Result.NOTHING_RECEIVED),  # a port nobody answers on
    ],
)
def test_failed_activation_raises_the_code_and_keeps_the_stored_terminal(
    testbed, no_activation, transport, port, code
):
    vyn.activate_port("rs232", "ttyS1")
    with pytest.raises(vyn.VynError) as err:
        vyn.activate_port(transport, port)
    assert err.value.code == code
    assert err.value.meaning == vyn.MEANINGS[code] and str(code) in str(err.value)
    assert vyn.activated().name == "Till-RS232-1"


def test_activated_reads_a_name_longer_than_the_first_buffer(no_activation):
    long_name = b"N" * 600
    os.makedirs(os.path.dirname(ACTIVATION_FILE), exist_ok=True)
    vyn.activate(vyn.IpTerminal(b"198.51.100.10", b"02:00:5e:00:00:0a", b"x"))
    with open(ACTIVATION_FILE, "rb") as f:
        line = f.read()
    assert b"Name=x;" in line
    with open(ACTIVATION_FILE, "wb") as f:
        f.write(line.replace(b"Name=x;", b"Name=" + long_name + b";", 1))
    stored = vyn.activated()
    assert stored is not None and stored.raw_name == long_name


def test_set_log_path_moves_the_log(tmp_path, ip_sim):
    log = tmp_path / "host.log"
    assert vyn.set_log_path(str(log)) is True
    try:
        ip_sim([[b"Logged"]])
        vyn.find_ip()
        assert log.exists()
    finally:
        assert vyn.set_log_path(None) is False
    with pytest.raises(ValueError):
        vyn.set_log_path("x" * 256)


@pytest.mark.parametrize("vendor, product", [(-1, 1), (0x10000, 1), (1, 0x10000)])
def test_authorize_refuses_identifiers_beyond_16_bits(vendor, product):
    with pytest.raises(ValueError):
        vyn.authorize(vendor, product)


def test_activate_refuses_what_is_no_terminal():
    with pytest.raises(TypeError):
        vyn.activate("ttyS1")  # type: ignore[arg-type]
