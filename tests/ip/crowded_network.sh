#!/bin/sh
# Eight networks for the crowded-network test, inside the sandbox (started as
#   unshare -rnm tests/support/sandbox.sh tests/ip/crowded_network.sh CMD...
# with NET=none): veth pairs c0..c7, each with a /27 of 198.51.100.0/24 or
# 203.0.113.0/24 and its broadcast address, and the terminals' 40 answer
# addresses 198.51.100.200 to .239 as /32s on lo.
set -e
n=0
for range in 198.51.100 203.0.113; do
  for k in 0 1 2 3; do
    ip link add c$n type veth peer name p$n
    ip addr add $range.$((32 * k + 1))/27 broadcast $range.$((32 * k + 31)) dev c$n
    ip link set c$n up; ip link set p$n up
    n=$((n + 1))
  done
done
for i in $(seq 200 239); do ip addr add 198.51.100.$i/32 dev lo; done
exec "$@"
