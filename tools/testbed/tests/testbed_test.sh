#!/bin/sh
# vyn-testbed end to end, started inside the test sandbox as CTest does (so
# it also shows that the kit nests): exit status, what the command sees, what
# stays private, and the options it refuses.
#   testbed_test.sh VYN_TESTBED VYN_DISCOVER WORK_DIR
set -u
tb=$1 discover=$2 work=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 2

# the exit status is the command's; a signal shows as 128 + n
"$tb" --quiet -- sh -c 'exit 7'; rc=$?
[ $rc = 7 ] || fail "exit status $rc, expected 7"
"$tb" --quiet -- sh -c 'kill -TERM $$'; rc=$?
[ $rc = 143 ] || fail "signal status $rc, expected 143"
"$tb" --quiet -- /nonexistent/program; rc=$?
[ $rc = 127 ] || fail "missing command gave $rc, expected 127"

# every kind of terminal, from a file and the command line
cat > "$work/../testbed.conf" <<'CONF'
# a till, a kiosk with an alias, two IP terminals
rs232 ttyS3,name=Till-3
usb ffe1:0001:ttyACM0,alias=posterm,name=Kiosk-1
ip Lobby-1,mac=02:00:5e:00:00:01
CONF
out=$("$tb" --quiet --config "$work/../testbed.conf" --ip Lobby-2,delay=20 \
        --usb 04AB:0C1D:ttyUSB0 -- "$discover" --authorize 04ab:0c1d all)
rc=$?
[ $rc = 0 ] || fail "search exited with $rc"
for want in "ip *Lobby-1 *198.51.100.10 *02:00:5e:00:00:01" "ip *Lobby-2 *198.51.100.11" \
            "usb *Kiosk-1 *ttyACM0 *posterm" "usb *USB-Terminal-ttyUSB0 *ttyUSB0" \
            "rs232 *Till-3 */dev/ttyS3" "^5 terminals"; do
  echo "$out" | grep -q "$want" || fail "no '$want' in: $out"
done

# the command's writes stay in the sandbox; so does the alias's properties file
"$tb" --quiet --usb ffe1:0001:ttyACM0,alias=posterm -- sh -c \
  'test -f vynutilities.properties && echo x > written && touch /tmp/t "$HOME/h" && test -c /dev/posterm' \
  || fail "the command could not write its working directory, /tmp and home, or see its alias"
[ ! -e written ] && [ ! -e vynutilities.properties ] || fail "a write reached the real working directory"

# the sandbox guard of the tests holds inside, and the preload is in front
"$tb" --quiet -- sh -c 'case "$LD_PRELOAD" in *libumockdev-preload*) ;; *) exit 3;; esac;
                         test -n "$UMOCKDEV_DIR" && ! ip -4 -o addr | grep -v -e " 127\." -e " 198\.51\.100\." -q' \
  || fail "the command runs without the preload or sees another network"

# an activated-terminal file to start with, and the activation read back
printf 'Interface=/dev/ttyS3;Name=Till-3;Type=2;\n' > "$work/../activated.txt"
out=$("$tb" --quiet --rs232 ttyS3,name=Till-3 --activated "$work/../activated.txt" -- "$discover" activated)
echo "$out" | grep -q "Till-3 (rs232)" || fail "activated file not seen: $out"
out=$("$tb" --quiet -- "$discover" activated 2>&1); rc=$?
[ $rc != 0 ] || fail "a fresh sandbox has an activated terminal: $out"

# refused set-ups: exit 2 with the reason
usb17=""
for i in $(seq 0 16); do usb17="$usb17 --usb 04ab:0c1d:ttyACM$i"; done
for case in "--usb 4ab:0c1d:ttyACM0|VID:PID:PORT" "--usb 04ab:0c1d:../x|VID:PID:PORT" \
            "--rs232 ttyS32|ttyS0 .. ttyS31" "--rs232 ttyS1 --rs232 ttyS1|twice" \
            "--ip Lobby,color=red|unknown setting" "--ip 201|at most 200" \
            "--usb 04ab:0c1d:ttyACM0,alias=a/b|bad alias" "--frobnicate 1|unknown option" \
            "--config /nonexistent.conf|cannot read" "$usb17|50 descriptors" \
            "--activated /nonexistent|cannot read"; do
  args=${case%%|*} want=${case#*|}
  # shellcheck disable=SC2086
  msg=$("$tb" $args -- true 2>&1); rc=$?
  [ $rc = 2 ] || fail "'$args' exited with $rc, expected 2"
  echo "$msg" | grep -q -- "$want" || fail "'$args' said: $msg"
done
"$tb" --ip 1 2>/dev/null; [ $? = 2 ] || fail "no command accepted"

# without user namespaces: a clear refusal (the limit set in a namespace of its own)
msg=$(unshare -r sh -c 'echo 0 > /proc/sys/user/max_user_namespaces && exec "$0" -- true' "$tb" 2>&1); rc=$?
[ $rc = 2 ] && echo "$msg" | grep -q "user namespaces are not available" ||
  fail "without user namespaces: $rc, $msg"

[ $failures = 0 ] && echo "vyn-testbed: all checks passed"
exit $((failures != 0))
