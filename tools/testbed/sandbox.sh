#!/bin/sh
# The one sandbox of the project: the tests (through tests/support/sandbox.sh),
# the benchmarks, the fuzz runs and vyn-testbed all stand in what this script
# builds. It runs as root of fresh user, mount and network namespaces
# (unshare -rnm, or vyn-testbed's own) and makes private, in this order:
#   - a scratch file system for the overlays' upper layers, reached only
#     through a descriptor: it lies under the private /tmp, so that no overlay
#     of a working folder (not even one over /tmp itself) can cover it;
#   - /tmp (the library's default log lives there);
#   - /dev: a tmpfs with null, zero, full, random, urandom and tty bound from
#     the machine's, a devpts instance of its own with its ptmx, a /dev/shm
#     tmpfs and the /dev/fd and standard stream links; no other node of the
#     machine is reachable through it;
#   - /run (with an empty /run/lock) and /var/lock: the UUCP lock files, and
#     no socket of the machine's services (D-Bus, systemd) or udev database;
#   - /etc: an overlay, with /etc/udev/rules.d a folder of its upper layer,
#     writable even where the real one belongs to root (a mount there would
#     keep a nested sandbox from overlaying /etc: the kernel refuses an
#     overlay over mounts a user namespace may not undo);
#   - the home: a tmpfs, or an overlay of the real one (--home overlay), so
#     that interpreters, virtual environments and caches there work as outside
#     while every write stays inside; the library finds the home through the
#     user database, where uid 0 may have another one: that one shows the same;
#     Where the home shows the real one's files, ~/.QuenduroMarquetile (the
#     activated terminal) is an empty tmpfs of its own;
#   - the working folder (--workdir): an overlay of the real one, wherever it
#     is (also a clean home, when it is the working folder, shows its files);
#     from /tmp itself, the library's default log there is a private empty
#     file. "/", the virtual file systems and a folder with mounts below it
#     (which the kernel lets no user namespace overlay) are refused, with why;
#   - the network: loopback, and veth pairs with documentation addresses.
# With a command it runs it with HOME at the private home; without one it
# returns once the sandbox stands (vyn-testbed carries on in its namespaces).
#
#   sandbox.sh [--as NAME] [--net veth|veth2|none] [--lo-addresses N]
#              [--home clean|overlay] [--caller-home DIR] [--workdir DIR]
#              [--] [COMMAND [ARGS...]]
#
# --net defaults to $NET, else veth (v0 198.51.100.1/24; veth2 adds v2
# 203.0.113.1/24; none leaves only loopback); --lo-addresses N (default 60)
# puts 198.51.100.10 .. 10+N-1 on lo as the simulated terminals' reply
# sources; --caller-home names the home to make private (default: the user
# database's home of the user inside).
set -eu

as=sandbox.sh
net=${NET:-veth}
lo_addresses=60
home_mode=clean
caller_home=
workdir=
die() { echo "$as: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --as) as=$2; shift 2 ;;
    --net) net=$2; shift 2 ;;
    --lo-addresses) lo_addresses=$2; shift 2 ;;
    --home) home_mode=$2; shift 2 ;;
    --caller-home) caller_home=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --) shift; break ;;
    --*) die "unknown option $1" ;;
    *) break ;;
  esac
done
case "$home_mode" in clean | overlay) ;; *) die "--home clean or overlay, not '$home_mode'" ;; esac
case "$net" in veth | veth2 | none) ;; *) die "unknown NET=$net (veth, veth2 or none)" ;; esac

read -r _ outside _ </proc/self/uid_map
if [ "$(id -u)" != 0 ] || { [ "$outside" = 0 ] && grep -q ' 4294967295$' /proc/self/uid_map; }; then
  die "start me as root of a user namespace of my own: unshare -rnm $0 COMMAND..."
fi

# path_under PATH DIR: PATH is DIR or lies below it
path_under() { [ "$1" = "$2" ] || case "$1" in "${2%/}"/*) true ;; *) false ;; esac; }

lib_home=$(getent passwd "$(id -u)" | cut -d: -f6)
[ -n "$caller_home" ] || caller_home=$lib_home
[ -n "$caller_home" ] && [ -d "$caller_home" ] || die "no home folder for uid $(id -u) (the user database gives '$caller_home')"
# (a clean home is only mounted on: root's home may be closed to the caller)
[ "$home_mode" = clean ] || caller_home=$(cd "$caller_home" && pwd -P)
[ "$caller_home" != / ] || die "the home folder is /, which cannot be made private: give the user a home folder of its own"

# The working folder: any folder of a real file system. "/" would take every
# mount below it into the overlay, and the virtual file systems belong to
# the kernel or to the sandbox itself.
if [ -n "$workdir" ]; then
  [ -d "$workdir" ] || die "the working folder $workdir does not exist"
  workdir=$(cd "$workdir" && pwd -P)
  advice="start in a folder of a project (or its build folder), or name one with --workdir DIR"
  [ "$workdir" != / ] ||
    die "the working folder cannot be / (where a container starts): an overlay over / would take in every other mount of the machine; $advice"
  path_under "$workdir" /dev &&
    die "the working folder $workdir is in /dev, which the sandbox replaces with a /dev of its own (and /dev/shm with an empty tmpfs); $advice"
  for virtual in /proc /sys; do
    path_under "$workdir" "$virtual" &&
      die "the working folder $workdir is in $virtual, the kernel's virtual file system, whose files are no folder to work in; $advice"
  done
  path_under "$workdir" /run &&
    die "the working folder $workdir is in /run, the machine's run-time state (its services' sockets, the lock files), which the sandbox replaces with an empty one; $advice"
  fs=$(stat -f -c %T "$workdir")
  case "$fs" in
    proc | sysfs | devpts | devtmpfs | cgroup* | debugfs | tracefs | securityfs | bpf_fs | mqueue | \
      configfs | fusectl | pstore | hugetlbfs | binfmt_misc | autofs | efivarfs)
      die "the working folder $workdir is on a virtual file system ($fs), which is not overlaid; $advice" ;;
  esac
fi

# The kernel lets a user namespace overlay no folder with mounts of the
# machine below it (the overlay would uncover what they hide).
mount_below() {
  while read -r _ _ _ _ point _; do
    point=$(printf '%b' "$point")
    case "$point" in "${1%/}"/*) echo "$point"; return 0 ;; esac
  done </proc/self/mountinfo
  return 1
}
if [ "$home_mode" = overlay ] && below=$(mount_below "$caller_home"); then
  die "cannot overlay the home folder $caller_home: $below is mounted below it, which the kernel lets no user namespace overlay; start with --clean-home for an empty home"
fi
# (a working folder in an overlaid home is covered by the home's overlay)
if [ -n "$workdir" ] && ! { [ "$home_mode" = overlay ] && path_under "$workdir" "$caller_home"; } &&
  below=$(mount_below "$workdir"); then
  die "cannot overlay the working folder $workdir: $below is mounted below it, which the kernel lets no user namespace overlay; start in a folder without mounts below it, or name one with --workdir DIR"
fi

# The real folders to overlay are held open before anything covers them.
[ "$home_mode" = clean ] || exec 5<"$caller_home"
[ -z "$workdir" ] || exec 3<"$workdir"

# Scratch first: the private /tmp goes on top of it, and it is reached as
# /proc/self/fd/4 (the mount program inherits the descriptor, so the path
# means the same there; -c keeps it from being resolved to a name).
mount -t tmpfs -o mode=0700 vyn-scratch /tmp || die "cannot mount a tmpfs on /tmp"
mkdir -p /tmp/etc-up/udev/rules.d /tmp/etc-work /tmp/home-up /tmp/home-work /tmp/cwd-up /tmp/cwd-work
: >/tmp/log
exec 4</tmp
scratch=/proc/self/fd/4
mount -t tmpfs -o mode=1777 vyn-tmp /tmp

# /dev: only what programs need of it, none of the machine's own devices
exec 6</dev
mount -t tmpfs -o mode=0755,nosuid vyn-dev /dev || die "cannot mount a tmpfs on /dev"
for node in null zero full random urandom tty; do
  [ -e "/proc/self/fd/6/$node" ] || continue
  : >"/dev/$node"
  mount -c --bind "/proc/self/fd/6/$node" "/dev/$node"
done
exec 6<&-
mkdir /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 vyn-devpts /dev/pts ||
  die "cannot mount a devpts instance of its own on /dev/pts"
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777,nosuid,nodev vyn-shm /dev/shm
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr

# /run: the machine's run-time state (its services' sockets, the udev
# database, the lock files) is none of the sandbox's business. An empty one,
# with the lock folder and the caller's run-time folder; /var/lock is a link
# to /run/lock on Debian, a folder of its own elsewhere.
# Each private lock folder gets the mark the tests look for before they write
# a lock file, made only once the folder is seen to be on a new file system.
private_tmpfs() { # MOUNT_POINT MODE NAME
  before=$(stat -c %d "$1")
  mount -t tmpfs -o "mode=$2,nosuid,nodev" "$3" "$1" || die "cannot mount a tmpfs on $1"
  [ "$(stat -c %d "$1")" != "$before" ] || die "$1 is not private"
}
if [ -d /run ]; then
  private_tmpfs /run 0755 vyn-run
  mkdir -m 1777 /run/lock
  : >/run/lock/.vyn-test-sandbox
  case "${XDG_RUNTIME_DIR:-}" in /run/*) mkdir -p -m 0700 "$XDG_RUNTIME_DIR" ;; esac
fi
if [ -d /var/lock ] && [ "$(cd /var/lock && pwd -P)" != /run/lock ]; then
  private_tmpfs /var/lock 1777 vyn-lock
  : >/var/lock/.vyn-test-sandbox
fi

if ! mount -t overlay -o "lowerdir=/etc,upperdir=$scratch/etc-up,workdir=$scratch/etc-work" vyn-etc /etc 2>/dev/null; then
  # Some kernels take no overlay of another user namespace as a lower
  # layer: inside our own sandbox, /etc is private already.
  etc_mount=
  while read -r _ _ _ _ point rest; do [ "$point" != /etc ] || etc_mount=$rest; done </proc/self/mountinfo
  case "$etc_mount" in *" - overlay vyn-etc "*) ;; *) die "cannot mount an overlay on /etc" ;; esac
fi

mount_home() {
  if [ "$home_mode" = overlay ]; then
    mkdir -p "$caller_home"
    mount -t overlay -o "lowerdir=/proc/self/fd/5,upperdir=$scratch/home-up,workdir=$scratch/home-work" \
      vyn-home "$caller_home" || die "cannot mount an overlay over the home folder $caller_home"
  else
    mkdir -p "$caller_home"
    mount -t tmpfs -o mode=0700 vyn-home "$caller_home"
  fi
}
mount_workdir() {
  # inside an overlaid home the folder is private already, with its files
  if [ "$home_mode" = overlay ] && path_under "$workdir" "$caller_home"; then return 0; fi
  mkdir -p "$workdir"
  mount -t overlay -o "lowerdir=/proc/self/fd/3,upperdir=$scratch/cwd-up,workdir=$scratch/cwd-work" \
    vyn-workdir "$workdir" || die "cannot mount an overlay over the working folder $workdir"
}
# a folder above the home is overlaid first, so that the home goes on top
if [ -n "$workdir" ] && [ "$workdir" != "$caller_home" ] && path_under "$caller_home" "$workdir"; then
  mount_workdir
  mount_home
else
  mount_home
  [ -z "$workdir" ] || mount_workdir
fi
[ "$home_mode" = clean ] || exec 5<&-
[ -z "$workdir" ] || exec 3<&-

# Where the home shows the real one's files, the activated terminal and the
# default log are private empty ones all the same.
if [ "$home_mode" = overlay ] || [ "$workdir" = "$caller_home" ]; then
  mkdir -p "$caller_home/.QuenduroMarquetile"
  mount -t tmpfs -o mode=0755 vyn-activated "$caller_home/.QuenduroMarquetile"
fi
if [ "$workdir" = /tmp ]; then
  [ -e /tmp/VYNUtilities.txt ] || [ -L /tmp/VYNUtilities.txt ] || : >/tmp/VYNUtilities.txt
  mount -c --bind "$scratch/log" /tmp/VYNUtilities.txt
fi
exec 4<&-
# The library's home (uid 0's, from the user database) is the same folder.
if [ -n "$lib_home" ] && [ "$lib_home" != "$caller_home" ]; then
  [ "$lib_home" != / ] && [ -d "$lib_home" ] ||
    die "the user database gives uid 0 the home '$lib_home', which cannot show the private home"
  mount --rbind "$caller_home" "$lib_home"
fi

ip=$(command -v ip || true)
for dir in /usr/sbin /sbin /usr/bin /bin; do [ -n "$ip" ] || [ ! -x "$dir/ip" ] || ip=$dir/ip; done
[ -n "$ip" ] || die "the ip program (iproute2) is missing"
{
  echo "link set lo up"
  if [ "$net" != none ]; then
    echo "link add v0 type veth peer name v1"
    echo "addr add 198.51.100.1/24 broadcast 198.51.100.255 dev v0"
    echo "link set v0 up"
    echo "link set v1 up"
    if [ "$net" = veth2 ]; then
      echo "link add v2 type veth peer name v3"
      echo "addr add 203.0.113.1/24 broadcast 203.0.113.255 dev v2"
      echo "link set v2 up"
      echo "link set v3 up"
    fi
    # the simulated terminals' own addresses, one reply source each
    i=0
    while [ "$i" -lt "$lo_addresses" ]; do
      echo "addr add 198.51.100.$((10 + i))/32 dev lo"
      i=$((i + 1))
    done
  fi
} | "$ip" -batch - || die "cannot build the private network"

[ $# -gt 0 ] || exit 0
export HOME="$caller_home"
exec "$@"
