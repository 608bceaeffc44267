#!/bin/sh
# Runs a command with a private network, /tmp, home, /etc and lock folders;
# started as
#   unshare -rnm tests/support/sandbox.sh CMD...
# NET=none leaves only loopback; NET=veth2 adds a second network.
set -e
if [ "$(cat /proc/self/uid_map | awk '{print $1" "$3}')" = "0 4294967295" ]; then
  echo "sandbox.sh: start me under 'unshare -rnm'" >&2; exit 2
fi
mount -t tmpfs tmpfs /tmp
ip link set lo up
case "${NET:-veth}" in
  veth|veth2)
    ip link add v0 type veth peer name v1
    ip addr add 198.51.100.1/24 broadcast 198.51.100.255 dev v0
    ip link set v0 up; ip link set v1 up
    if [ "$NET" = veth2 ]; then
      ip link add v2 type veth peer name v3
      ip addr add 203.0.113.1/24 broadcast 203.0.113.255 dev v2
      ip link set v2 up; ip link set v3 up
    fi
    # the simulated terminals' own addresses, one reply source each
    for i in $(seq 10 69); do ip addr add 198.51.100.$i/32 dev lo; done
    ;;
  none) ;;
  *) echo "sandbox.sh: unknown NET=$NET" >&2; exit 2 ;;
esac
scratch=$(mktemp -d); mkdir "$scratch/up" "$scratch/work"
mount -t overlay overlay -o lowerdir=/etc,upperdir="$scratch/up",workdir="$scratch/work" /etc
mkdir -p /etc/udev/rules.d
mount -t tmpfs tmpfs /etc/udev/rules.d
# UUCP lock files (LCK..ttyS1) live in /run/lock, shared by every program of
# the machine; /var/lock is a link to it on Debian 12, a folder of its own on
# other systems. Each real folder gets a private tmpfs, checked to have taken
# (the folder's device changed) before the mark the tests look for is made.
private_locks=
for lockdir in /run/lock /var/lock; do
  real=$(readlink -f "$lockdir") || continue
  [ -d "$real" ] || continue
  case " $private_locks " in *" $real "*) continue ;; esac
  before=$(stat -c %d "$real")
  mount -t tmpfs tmpfs "$real"
  [ "$(stat -c %d "$real")" != "$before" ] || { echo "sandbox.sh: $real is not private" >&2; exit 2; }
  : > "$real/.vyn-test-sandbox"
  private_locks="$private_locks $real"
done
home=$(getent passwd "$(id -u)" | cut -d: -f6)
[ -n "$home" ] && [ -d "$home" ] || { echo "sandbox.sh: no home directory for uid $(id -u)" >&2; exit 2; }
mount -t tmpfs tmpfs "$home"
# The library finds the home through the user database; tools and shells may
# use $HOME, which must name the same private directory.
export HOME="$home"
exec "$@"
