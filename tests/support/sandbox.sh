#!/bin/sh
# The tests' sandbox, started as
#   unshare -rnm tests/support/sandbox.sh CMD...
# It is vyn-testbed's own (tools/testbed/sandbox.sh, which says what it makes
# private) with an empty home and the working folder as it is: private /dev,
# /tmp, /run/lock, /etc and home, and a private network. NET=none leaves only
# loopback; NET=veth2 adds a second network.
exec "$(dirname "$0")/../../tools/testbed/sandbox.sh" --net "${NET:-veth}" -- "$@"
