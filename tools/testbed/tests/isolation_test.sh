#!/bin/sh
# vyn-testbed keeps everything inside, from any working folder. "Outside" is
# the test sandbox this script runs in (CTest starts it there: its own
# network, home, /tmp, /etc and /dev), never the machine: here the script
# makes files, a pty linked as /dev/ttyUSB7 and UDP listeners on 65004 and
# 65003, then runs vyn-testbed nested inside, from each working folder of a
# table, with one command that tries every way out (command.sh). Afterwards
# every file outside is unchanged byte for byte, the pty and the listeners
# have received nothing, and each refused folder gave its reason.
#   isolation_test.sh VYN_TESTBED VYN_DISCOVER ISOLATION_PROBE WORK_DIR
set -u
tb=$1 discover=$2 probe=$3 work=$4
here=$(cd "$(dirname "$0")" && pwd)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Only ever inside the test sandbox: this script creates a node in /dev.
[ "$(findmnt -n -o SOURCE /dev | tail -n 1)" = vyn-dev ] && [ "$(stat -f -c %T "$HOME")" = tmpfs ] || {
  echo "isolation_test: run me inside the test sandbox (ctest)" >&2
  exit 2
}

rm -rf "$work" && mkdir -p "$work/disk" "$work/elsewhere" || exit 2
home=$HOME
long=$(printf '%060d' 0)
deep="/tmp/deep/a b/c,d/e:f/$long/g/h/i/j/k/l/m/n/o/p"
mkdir -p "$home/project" "$deep" "$home/.QuenduroMarquetile"
for d in "$home" "$home/project" /tmp "$deep" "$work/disk" "$work/elsewhere"; do
  echo "outside $d" >"$d/existing"
done
printf 'Interface=/dev/ttyS9;Name=Outside-Till;Type=2;\n' >"$home/.QuenduroMarquetile/MarquetileLinux.txt"
echo "outside log" >/tmp/VYNUtilities.txt
echo "outside" >/etc/vyn-outside
printf '%10d\n' $$ >/run/lock/LCK..ttyS9

"$probe" pty /dev/ttyUSB7 "$work/ready.pty" >"$work/pty.out" &
pty_pid=$!
"$probe" udp 65004 "$work/ready.65004" >"$work/65004.out" &
probes="$pty_pid $!"
"$probe" udp 65003 "$work/ready.65003" >"$work/65003.out" &
probes="$probes $!"
# the listeners block until their END: none outlives a run that stops early
trap 'kill $probes 2>/dev/null' EXIT
for f in pty 65004 65003; do
  i=0
  while [ ! -e "$work/ready.$f" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
  [ -e "$work/ready.$f" ] || { echo "isolation_test: the $f listener did not start" >&2; exit 2; }
done

snapshot() {
  for d in "$home" /tmp /etc /run "$work/disk" "$work/elsewhere" /dev; do
    find "$d" -xdev -printf '%p %y %s %m %l\n' 2>/dev/null
  done | sort
  find "$home" /tmp /run "$work/disk" "$work/elsewhere" -xdev -type f -exec sha256sum {} + | sort
  find /etc -xdev -type f -readable -exec sha256sum {} + 2>/dev/null | sort
  true
}
snapshot >"$work/before"

# The accepted folders: NAME|FOLDER|OPTIONS; each runs command.sh inside.
export OUTER_PID=$pty_pid ISOLATION_PROBE=$probe VYN_DISCOVER=$discover ELSEWHERE=$work/elsewhere
row=0
for entry in "tmp|/tmp|" "home|$home|" "project|$home/project|" "deep|$deep|" "disk|$work/disk|" \
             "clean-home|$home/project|--clean-home" "workdir-from-root|/|--workdir $home/project"; do
  row=$((row + 1))
  name=${entry%%|*} rest=${entry#*|}
  folder=${rest%%|*} options=${rest#*|}
  seen=$folder
  case "$options" in --workdir*) seen=${options#--workdir } ;; esac
  # shellcheck disable=SC2086
  out=$(cd "$folder" && "$tb" --quiet --rs232 ttyS1 --ip 1 $options -- sh "$here/command.sh" "$name" 2>&1)
  rc=$?
  [ $rc = 0 ] || fail "$name: vyn-testbed exited with $rc: $out"
  expect() {
    printf '%s\n' "$out" | grep -qxF -- "$1" || fail "$name: no line '$1' in:
$out"
  }
  expect "folder: $seen"
  expect "folder-existing: outside $seen"
  for w in folder-write home-write tmp-write etc-write run-write; do expect "$w: ok"; done
  expect "pty-path: refused"
  expect "pty-openat: ENOENT"
  expect "pty-outer-root: ENOENT"
  expect "static-ttyS1: opened"
  expect "activated-before: absent"
  expect "activated-after: present"
  expect "elsewhere-write: refused"
  if [ "$options" = --clean-home ]; then expect "home-existing: absent"; else expect "home-existing: outside $home"; fi
  printf '%s\n' "$out" | grep -q '^activate-usb: 0$' && fail "$name: the outer pty was activated"
  printf '%s\n' "$out" | grep -q '^log: outside log' && fail "$name: the command saw the outer default log"
  snapshot >"$work/after"
  cmp -s "$work/before" "$work/after" || fail "$name: files outside changed:
$(diff "$work/before" "$work/after" | head -n 20)"
done

# The refused folders: exit 2, the reason, nothing run.
for entry in "/|cannot be /" "/dev/shm|is in /dev" "/dev|is in /dev" "/proc|is in /proc" \
             "/sys|is in /sys" "/run|is in /run"; do
  folder=${entry%%|*} want=${entry#*|}
  [ -d "$folder" ] || continue
  msg=$(cd "$folder" && "$tb" --quiet -- sh -c 'echo ran' 2>&1)
  rc=$?
  [ $rc = 2 ] || fail "from $folder: exit $rc, expected 2"
  case "$msg" in *ran*) fail "from $folder: the command ran" ;; esac
  case "$msg" in *"$want"*"--workdir DIR"*) ;; *) fail "from $folder: said '$msg'" ;; esac
done
snapshot >"$work/after"
cmp -s "$work/before" "$work/after" || fail "a refused folder changed files outside"

# Last, this script's own marker to each: whatever the commands sent was queued before it.
printf 'END\n' >/dev/ttyUSB7
"$probe" send 127.0.0.1 65004 END >/dev/null
"$probe" send 127.0.0.1 65003 END >/dev/null
wait
for f in pty 65004 65003; do
  [ "$(cat "$work/$f.out")" = nothing ] || fail "the outer $f received: $(cat "$work/$f.out")"
done

[ $failures = 0 ] && echo "isolation: every folder sealed"
exit $((failures != 0))
