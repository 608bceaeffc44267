# Sourced by every test: a scratch folder (AUTOPKGTEST_TMP is autopkgtest's;
# a plain run gets a folder of its own) and the library's log inside it, not
# in /tmp. The consumers activate a terminal ("Consumer-T1"), as any host
# does: in the activated-terminal file of the user the test runs as.
set -eu
if [ -z "${AUTOPKGTEST_TMP:-}" ]; then
  AUTOPKGTEST_TMP=$(mktemp -d)
  trap 'rm -rf "$AUTOPKGTEST_TMP"' EXIT
fi
tmp=$AUTOPKGTEST_TMP
export VYN_LOG_FILE="$tmp/vynutilities.log"
unset VYNUTILITIES_LIBRARY
