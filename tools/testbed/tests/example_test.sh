#!/bin/sh
# Runs one of the docs' example hosts in vyn-testbed (itself inside the test
# sandbox, as CTest starts it) against the terminals below, and checks that it
# found every one of them and read back the activation it made.
#   example_test.sh VYN_TESTBED COMMAND [ARGS...]
set -u
tb=$1; shift
out=$("$tb" --quiet --ip Lobby-1,mac=02:00:5e:00:00:01 --ip Lobby-2 \
        --usb ffe1:0001:ttyACM0,alias=posterm,name=Kiosk-1 \
        --rs232 ttyS1,name=Till-1 --rs232 ttyS4,name=Till-4 -- "$@")
rc=$?
echo "$out"
[ $rc = 0 ] || { echo "FAIL: the example exited with $rc" >&2; exit 1; }
failures=0
for want in '^ip +Lobby-1  198\.51\.100\.10  02:00:5e:00:00:01$' '^ip +Lobby-2  198\.51\.100\.11  02:00:5e:00:00:0b$' \
            '^usb +Kiosk-1  ttyACM0  alias posterm$' '^rs232 +Till-1  /dev/ttyS1$' \
            '^rs232 +Till-4  /dev/ttyS4$' '^activated: Till-1 \(type 2\)$'; do
  echo "$out" | grep -Eq "$want" || { echo "FAIL: no line matching '$want'" >&2; failures=1; }
done
exit $failures
