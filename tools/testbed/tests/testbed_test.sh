#!/bin/sh
# vyn-testbed end to end, started inside the test sandbox as CTest does (so
# it also shows that the kit nests): exit status, what the command sees, what
# stays private, the developer's own home with its virtual environment, and
# the set-ups it refuses, each with its reason.
#   testbed_test.sh VYN_TESTBED VYN_DISCOVER ISOLATION_PROBE WORK_DIR
set -u
tb=$1 discover=$2 probe=$3 work=$4
source_tree=$(cd "$(dirname "$0")/../../.." && pwd)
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

# SIGTERM to vyn-testbed reaches the command, and nothing the command started
# outlives it: a background child holding a fifo open is gone (the reader's EOF)
signals=$work/../signals && rm -rf "$signals" && mkdir -p "$signals" && mkfifo "$signals/held"
timeout 60 cat "$signals/held" >/dev/null &
reader=$!
FIFO=$signals/held "$tb" --quiet -- sh -c 'trap "exit 42" TERM; (exec 3>"$FIFO"; echo ready; exec sleep 1000) & while :; do sleep 0.05; done' \
  >"$signals/out" &
testbed=$!
i=0
while [ "$(cat "$signals/out" 2>/dev/null)" != ready ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
kill -TERM $testbed
wait $testbed; rc=$?
[ $rc = 42 ] || fail "SIGTERM: exit $rc, expected the command's 42"
wait $reader; rc=$?
[ $rc = 0 ] || fail "a process of the command outlived vyn-testbed (reader: $rc)"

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

# the command gets the standard streams and no other descriptor of the test
# bed (the simulated ports' PTY masters stay with their terminals): ls, the
# command itself, holds those and the folder it reads (3), nothing else
fds=$("$tb" --quiet --rs232 ttyS3,name=Till-3 --usb ffe1:0001:ttyACM0 -- ls /proc/self/fd)
# shellcheck disable=SC2086
[ "$(echo $fds)" = "0 1 2 3" ] || fail "the command inherited descriptors: $(echo $fds)"

# an activated-terminal file to start with, and the activation read back
printf 'Interface=/dev/ttyS3;Name=Till-3;Type=2;\n' > "$work/../activated.txt"
out=$("$tb" --quiet --rs232 ttyS3,name=Till-3 --activated "$work/../activated.txt" -- "$discover" activated)
echo "$out" | grep -q "Till-3 (rs232)" || fail "activated file not seen: $out"
out=$("$tb" --quiet -- "$discover" activated 2>&1); rc=$?
[ $rc != 0 ] || fail "a fresh sandbox has an activated terminal: $out"

# two identical adapters without serial numbers, told apart by their sockets
out=$("$tb" --quiet --usb ffe1:0001:ttyACM0,location=1-1.2 --usb ffe1:0001:ttyACM1,location=1-1.3 \
  -- "$discover" usb --wide)
echo "$out" | grep -q "ttyACM0 .*1-1\.2 .*no serial number" && echo "$out" | grep -q "ttyACM1 .*1-1\.3 " ||
  fail "the sockets are not shown: $out"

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

# a USB pair the library does not authorize by default is announced, --quiet or not
msg=$("$tb" --quiet --usb 04ab:0c1d:ttyUSB0 --usb ffe1:0001:ttyACM0 -- true 2>&1)
[ "$msg" = "vyn-testbed: 04ab:0c1d is not authorized by default: the host must call addAuthorizedVidPid, or the search will not list it" ] ||
  fail "the pair notice said: $msg"

# The developer's own home: a virtual environment there is the one the
# command runs, and the command's writes stay inside.
python3 -m venv --without-pip "$HOME/.venvs/host" || fail "no virtual environment"
out=$(cd "$HOME" && PATH="$HOME/.venvs/host/bin:$PATH" "$tb" --quiet -- sh -c \
  'command -v python3; python3 -c "import sys; print(sys.prefix)"; pwd; echo x > "$HOME/.venvs/written"')
[ "$out" = "$HOME/.venvs/host/bin/python3
$HOME/.venvs/host
$HOME" ] || fail "the virtual environment's python3 inside: $out"
[ ! -e "$HOME/.venvs/written" ] || fail "a write reached the real home"
out=$(cd "$work" && "$tb" --quiet --clean-home -- sh -c 'ls -A "$HOME" | wc -l')
[ "$out" = 0 ] || fail "--clean-home gave a home with $out entries"

# A caller whose home is not uid 0's (an ordinary user): the command's HOME
# and the library's home (uid 0's inside) are the same private overlay.
uid=4242
while getent passwd $uid >/dev/null; do uid=$((uid + 1)); done
{ cat /etc/passwd && echo "vyn-dev:x:$uid:$uid::/home/vyn-dev:/bin/sh"; } >"$work/../passwd"
out=$(unshare -m sh -c '
  mount --bind "$1" /etc/passwd && mount -t tmpfs vyn-test-home /home && mkdir -m 0777 /home/vyn-dev &&
    echo mine > /home/vyn-dev/own &&
    exec unshare --map-user="$4" --map-group="$4" "$2" --quiet -- sh -c "
      echo \$HOME; cat \$HOME/own; \"\$0\" activate ip --ip 198.51.100.10 --mac 02:00:5e:00:00:0a --name T >/dev/null &&
      cat \$HOME/.QuenduroMarquetile/MarquetileLinux.txt" "$3"' sh "$work/../passwd" "$tb" "$discover" $uid 2>&1)
case "$out" in "/home/vyn-dev
mine
"*Name=T*) ;; *) fail "an ordinary user's home: $out" ;; esac

# without user namespaces: a clear refusal naming the cause and its fix
msg=$(unshare -r sh -c 'echo 0 > /proc/sys/user/max_user_namespaces && exec "$0" -- true' "$tb" 2>&1); rc=$?
[ $rc = 2 ] && echo "$msg" | grep -q "user namespaces are not available" &&
  echo "$msg" | grep -q "user.max_user_namespaces is 0: as root, 'sysctl -w user.max_user_namespaces=15000'" ||
  fail "without user namespaces: $rc, $msg"
msg=$("$probe" no-unshare "$tb" -- true 2>&1); rc=$?
[ $rc = 2 ] && echo "$msg" | grep -q "a seccomp profile refuses the call" || fail "under seccomp: $rc, $msg"
# in a chroot: a root folder of its own (on the private /tmp) with the machine's programs
jail=/tmp/jail
mkdir -p "$jail/proc" "$jail/etc" "$jail/dev"
for d in usr bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$d" ]; then ln -s "$(readlink "/$d")" "$jail/$d"; elif [ -d "/$d" ]; then
    mkdir "$jail/$d" && mount --rbind "/$d" "$jail/$d"; fi
done
for tree in "$source_tree" "$(dirname "$tb")"; do
  mkdir -p "$jail$tree" && mount --rbind "$tree" "$jail$tree" || fail "cannot build the chroot"
done
mount --rbind /proc "$jail/proc" &&
  mount --rbind /etc "$jail/etc" && mount --rbind /dev "$jail/dev" || fail "cannot build the chroot"
msg=$(chroot "$jail" "$tb" -- true 2>&1); rc=$?
[ $rc = 2 ] && echo "$msg" | grep -q "this process runs in a chroot" || fail "in a chroot: $rc, $msg"

[ $failures = 0 ] && echo "vyn-testbed: all checks passed"
exit $((failures != 0))
