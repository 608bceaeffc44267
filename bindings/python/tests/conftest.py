"""Fixtures of the end-to-end tests: the sandbox check, simulated IP
terminals (vyn-terminal-sim) and a umockdev testbed with serial terminals.

Run only inside the sandbox, as CTest does:
  unshare -rnm tests/support/sandbox.sh umockdev-wrapper python3 -m pytest ...
"""
from __future__ import annotations

import ctypes
import fcntl
import ipaddress
import json
import os
import pwd
import select
import subprocess
import sys
import termios
import threading
import tty
from typing import Dict, List, Sequence

import pytest

ALLOWED = [ipaddress.ip_network(n) for n in ("127.0.0.0/8", "198.51.100.0/24", "203.0.113.0/24")]
TIOCGPTPEER = 0x5441


def _refuse(why: str) -> None:
    pytest.exit(
        f"refusing to run outside the test sandbox: {why}\n"
        "run it through ctest, or as: unshare -rnm tests/support/sandbox.sh umockdev-wrapper "
        "python3 -m pytest ...",
        returncode=2,
    )


def _fs_type(path: str, exact: bool = False) -> str:
    """The type of the mount that covers path (with exact: a mount on path itself)."""
    best, kind = "", ""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            mount_point = fields[4]
            fs = fields[fields.index("-") + 1]
            covers = path == mount_point or (
                not exact and path.startswith(mount_point.rstrip("/") + "/")
            )
            if covers and len(mount_point) >= len(best):
                best, kind = mount_point, fs
    return kind


def require_sandbox() -> None:
    """The same conditions as the C++ tests' guard: only documentation
    networks, a private home and /tmp, and the umockdev preload."""
    try:
        out = subprocess.run(["ip", "-j", "-4", "addr"], capture_output=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        _refuse("cannot list the network interfaces")
    for link in json.loads(out):
        for a in link.get("addr_info", []):
            addr = ipaddress.ip_address(a["local"])
            if addr in ipaddress.ip_network("192.0.2.0/24") or not any(addr in n for n in ALLOWED):
                _refuse(f"interface {link['ifname']} has {addr}, not a private test network")
    # vyn-testbed overlays the real home and /tmp; their activated-terminal
    # folder and default log are then tmpfs mounts of their own
    home = pwd.getpwuid(os.getuid()).pw_dir
    if _fs_type(home) != "tmpfs" and _fs_type(home + "/.QuenduroMarquetile", exact=True) != "tmpfs":
        _refuse(f"home {home} is not a private tmpfs")
    if _fs_type("/tmp") != "tmpfs" and _fs_type("/tmp/VYNUtilities.txt", exact=True) != "tmpfs":
        _refuse("/tmp is not a private tmpfs")
    if "libumockdev-preload" not in os.environ.get("LD_PRELOAD", ""):
        _refuse("the umockdev preload is not in force (run under umockdev-wrapper)")


require_sandbox()

import gi  # noqa: E402  (only once the sandbox is known)

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

HOME = pwd.getpwuid(os.getuid()).pw_dir
ACTIVATION_FILE = os.path.join(HOME, ".QuenduroMarquetile", "MarquetileLinux.txt")


class SerialTerminals:
    """Terminals on PTY masters of the testbed: each answers "ATI\\r" with its
    name and "OK". A peer of each slave stays open, so the master never sees a
    hang-up between two opens of the host."""

    def __init__(self, masters: Dict[int, bytes]) -> None:
        self.names = masters
        self.peers = []
        for fd in masters:
            peer = fcntl.ioctl(fd, TIOCGPTPEER, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
            tty.setraw(peer, termios.TCSANOW)
            self.peers.append(peer)
            os.set_blocking(fd, False)
        self.pending = {fd: b"" for fd in masters}
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while True:
            ready, _, _ = select.select([self.stop_r, *self.names], [], [])
            if self.stop_r in ready:
                return
            for fd in ready:
                try:
                    self.pending[fd] += os.read(fd, 256)
                except OSError:
                    continue
                while b"ATI\r" in self.pending[fd]:
                    self.pending[fd] = self.pending[fd].split(b"ATI\r", 1)[1]
                    os.write(fd, b"\r\n" + self.names[fd] + b"\r\nOK\r\n")
                self.pending[fd] = self.pending[fd][-3:]

    def close(self) -> None:
        os.write(self.stop_w, b"x")
        self.thread.join()
        for fd in self.peers + [self.stop_r, self.stop_w]:
            os.close(fd)


USB = [
    # vendor, product, node, alias, name
    ("FFE1", "0001", "ttyACM0", "posterm", b"Kiosk-USB-1"),  # a default pair
    ("FFFE", "8001", "ttyUSB0", "", b"Kiosk-\xff-USB-2"),  # above 0x7fff, a name that is not UTF-8
]
RS232 = {
    1: b"Till-RS232-1",
    4: b"Till-RS232-4",
    6: b"Till-\xc3-\xe2\x80\xae-6",  # a cut UTF-8 sequence and a right-to-left override
}
#: A port whose terminal answers "OK" without a name: no search lists it.
NAMELESS_RS232 = 5


@pytest.fixture(scope="session")
def testbed(tmp_path_factory):
    tb = UMockdev.Testbed.new()
    # the testbed sets it in the C environment, which os.environ does not follow
    if not ctypes.CDLL(None).getenv(b"UMOCKDEV_DIR"):
        _refuse("no umockdev testbed was created")
    for i, (vid, pid, node, alias, _) in enumerate(USB, start=1):
        dev = f"/devices/pci0000:00/usb1/1-{i}"
        iface = f"{dev}/1-{i}:1.0"
        tb.add_from_string(
            f"P: {dev}\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor={vid}\n"
            f"A: idProduct={pid}\n\nP: {iface}\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n"
            f"P: {iface}/tty/{node}\nN: {node}\n" + (f"S: {alias}\n" if alias else "") +
            f"E: SUBSYSTEM=tty\nE: DEVNAME=/dev/{node}\nA: dev=166:{i}\n"
        )
    for n in range(32):
        tb.add_from_string(
            f"P: /devices/platform/serial8250/tty/ttyS{n}\nN: ttyS{n}\nE: SUBSYSTEM=tty\n"
            f"E: DEVNAME=/dev/ttyS{n}\nA: dev=4:{64 + n}\n"
        )
    masters = {tb.get_dev_fd(f"/dev/{node}"): name for _, _, node, _, name in USB}
    masters.update({tb.get_dev_fd(f"/dev/ttyS{n}"): name for n, name in RS232.items()})
    masters[tb.get_dev_fd(f"/dev/ttyS{NAMELESS_RS232}")] = b""
    terminals = SerialTerminals(masters)
    # the alias rule, named by the properties file of the working directory
    work = tmp_path_factory.mktemp("host")
    (work / "vynutilities.properties").write_text("udevRuleFile=99-pytest.rules\n")
    os.makedirs("/etc/udev/rules.d", exist_ok=True)
    with open("/etc/udev/rules.d/99-pytest.rules", "w") as f:
        f.write('SUBSYSTEM=="tty", ATTRS{idVendor}=="ffe1", ATTRS{idProduct}=="0001", '
                'SYMLINK+="posterm"\n')
    yield {"tb": tb, "work": str(work)}
    terminals.close()


@pytest.fixture
def in_host_dir(testbed, monkeypatch):
    monkeypatch.chdir(testbed["work"])
    return testbed["work"]


class IpSim:
    def __init__(self, args: Sequence[bytes]) -> None:
        sim = os.environ.get("VYN_TERMINAL_SIM", "vyn-terminal-sim")
        self.proc = subprocess.Popen([sim, "ip", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if line != b"ready\n":
            self.proc.kill()
            raise RuntimeError("vyn-terminal-sim ip did not start: " +
                               self.proc.stderr.read().decode(errors="replace"))

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def ip_sim():
    sims: List[IpSim] = []

    def start(terminals: Sequence[Sequence[bytes]]) -> IpSim:
        args: List[bytes] = []
        for t in terminals:
            args += [b"--name", *t]
        sims.append(IpSim(args))
        return sims[-1]

    yield start
    for s in sims:
        s.stop()


@pytest.fixture
def no_activation():
    if os.path.exists(ACTIVATION_FILE):
        os.unlink(ACTIVATION_FILE)
    yield
