#!/usr/bin/env python3
"""host.py: a host in Python. It lists every terminal it can reach (IP, USB,
RS232), activates the first RS232 terminal and reads the activation back.

    vyn-testbed --ip Lobby-1 --usb ffe1:0001:ttyACM0,alias=posterm,name=Kiosk-1 \\
                --rs232 ttyS1,name=Till-1 -- python3 host.py
"""
import sys

import vynutilities as vyn


def main() -> int:
    try:
        for t in vyn.find_ip():  # the room grows by itself: 32 records, doubled up to 4096
            print(f"ip     {t.name}  {t.address}  {t.mac}{'  *' if t.activated else ''}")
        for t in vyn.find_usb():
            alias = f"  alias {t.alias}" if t.alias else ""
            print(f"usb    {t.name}  {t.port}{alias}{'  *' if t.activated else ''}")
        rs232 = vyn.find_rs232()
        for t in rs232:
            print(f"rs232  {t.name}  {t.port}{'  *' if t.activated else ''}")
        if rs232:
            vyn.activate(rs232[0])  # the record as found: its port and raw name
        stored = vyn.activated()
    except vyn.VynError as e:
        print(f"host: {e}", file=sys.stderr)
        return 1
    print("activated: none" if stored is None else f"activated: {stored.name} (type {stored.type})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
