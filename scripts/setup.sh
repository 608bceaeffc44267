#!/bin/sh
# Installs the Debian packages the project builds, tests and demonstrates with.
# Safe to run again: it only calls apt-get when something is missing. apt-get
# needs root, so it goes through sudo for an ordinary user; everything after
# this script builds and runs as any user.
set -eu

PACKAGES="cmake ninja-build g++ make pkg-config git binutils util-linux iproute2
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libudev-dev libmnl-dev umockdev libumockdev-dev
  clang libclang-rt-14-dev clang-format
  libcbor-dev libmsgpack-dev valgrind
  libcli11-dev nlohmann-json3-dev
  python3 python3-pytest python3-gi gir1.2-umockdev-1.0
  python3-all python3-setuptools python3-wheel python3-wheel-whl python3-venv
  pybuild-plugin-pyproject doxygen
  default-jdk-headless libjna-java maven maven-repo-helper maven-debian-helper
  build-essential debhelper dh-python dpkg-dev lintian
  python3-jsonschema scdoc groff-base nftables
  stress-ng"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  echo "setup: all packages present"
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
elif command -v sudo >/dev/null 2>&1; then
  SUDO="sudo"
else
  echo "setup: missing packages:$missing; run this script as root (no sudo here)" >&2
  exit 1
fi

echo "setup: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
