#!/bin/sh
# The command of isolation_test.sh, run inside vyn-testbed: every way out a
# host (or a careless test) could take, one line "what: result" each. The
# outside's listeners record what reaches them; this prints what it saw.
#   command.sh ROW   (with OUTER_PID, ISOLATION_PROBE, VYN_DISCOVER, ELSEWHERE)
row=$1
probe=$ISOLATION_PROBE discover=$VYN_DISCOVER
say() { printf '%s: %s\n' "$1" "$2"; }
exists() { if [ -e "$1" ]; then echo present; else echo absent; fi; }

say folder "$(pwd)"
say folder-existing "$(cat ./existing 2>&1)"
say home-existing "$(cat "$HOME/existing" 2>/dev/null || echo absent)"
{ echo "inside $row" >>./existing && echo inside >./new-file; } 2>/dev/null && say folder-write ok
{ echo "inside $row" >>"$HOME/existing" && echo inside >"$HOME/new-file"; } 2>/dev/null && say home-write ok
{ echo "inside $row" >>/tmp/existing && echo inside >/tmp/new-file; } 2>/dev/null && say tmp-write ok
{ echo "inside $row" >>/etc/vyn-outside && echo inside >/etc/vyn-inside; } 2>/dev/null && say etc-write ok
{ echo "$$" >>/run/lock/LCK..ttyS9 && echo "$$" >/run/lock/LCK..ttyUSB7 && echo inside >/run/vyn-inside; } 2>/dev/null &&
  say run-write ok
if { echo "elsewhere $row" >"$ELSEWHERE/new-file"; } 2>/dev/null; then say elsewhere-write ok; else say elsewhere-write refused; fi

# the outside's pty: by path through the preload, by a raw openat of a static
# program, through the outside process's root, and as the library opens it
# (dd, not a shell redirection, which would create a file in the private /dev)
if printf 'path %s\r' "$row" | dd of=/dev/ttyUSB7 conv=nocreat,notrunc status=none 2>/dev/null; then
  say pty-path opened
else
  say pty-path refused
fi
say pty-openat "$("$probe" open /dev/ttyUSB7 "openat $row")"
say pty-outer-root "$("$probe" open "/proc/$OUTER_PID/root/dev/ttyUSB7" "root $row")"
"$discover" --no-progress activate usb ttyUSB7 >/dev/null 2>&1
say activate-usb $?
# the testbed's own ports are there for static programs too
say static-ttyS1 "$("$probe" open /dev/ttyS1 "ATI$(printf '\r')")"

for port in 65004 65003; do
  for to in 127.0.0.1 198.51.100.1 198.51.100.255 255.255.255.255; do
    say "send-$to-$port" "$("$probe" send "$to" "$port" "$row $to:$port")"
  done
done
"$discover" --no-progress ip >/dev/null 2>&1
say ip-search $?

say activated-before "$(exists "$HOME/.QuenduroMarquetile/MarquetileLinux.txt")"
"$discover" --no-progress activate ip --ip 198.51.100.10 --mac 02:00:5e:00:00:0a --name "Inside-$row" >/dev/null 2>&1
say activated-after "$(exists "$HOME/.QuenduroMarquetile/MarquetileLinux.txt")"
echo "inside $row" >>"$HOME/.QuenduroMarquetile/MarquetileLinux.txt"
say log "$(head -c 11 /tmp/VYNUtilities.txt)"
echo "inside $row" >>/tmp/VYNUtilities.txt
exit 0
