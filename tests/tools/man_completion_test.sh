#!/bin/sh
# The manual pages render without a warning, and the bash completion offers
# the commands and options of the tools.
#   man_completion_test.sh MAN_BUILD_DIR COMPLETION_DIR
set -eu
man=$1 completion=$2
fail() { echo "man/completion test: $*" >&2; exit 1; }

pages="vyn-discover.1 vyn-terminal-sim.1 libVynUtilities.3"
# vyn-testbed's page exists only where the tool itself is built
[ ! -e "$man/vyn-testbed.1" ] || pages="$pages vyn-testbed.1"
for page in $pages; do
  [ -s "$man/$page" ] || fail "$page was not built"
  warnings=$(groff -man -Tutf8 -ww -z "$man/$page" 2>&1 >/dev/null) || fail "$page: groff failed"
  [ -z "$warnings" ] || fail "$page: $warnings"
done

# complete FILE FUNCTION WORD... : the offers for the last word
complete_words() {
  file=$1 fn=$2; shift 2
  bash --norc --noprofile -c '
    file=$1 fn=$2; shift 2
    . "$file"
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
    "$fn"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' sh "$file" "$fn" "$@"
}
expect() {
  got=$(complete_words "$@" | sed 's/ $//')
  [ "$got" = "$want" ] || fail "completing '$*': got '$got', want '$want'"
}

d=$completion/vyn-discover
want="activate activated all doctor ip pairs rs232 usb watch"; expect "$d" _vyn_discover vyn-discover ""
want="activate activated"; expect "$d" _vyn_discover vyn-discover --json act
want="ip rs232 usb"; expect "$d" _vyn_discover vyn-discover activate ""
want="--interval"; expect "$d" _vyn_discover vyn-discover watch --int
want="--version"; expect "$d" _vyn_discover vyn-discover --vers
want="--wide"; expect "$d" _vyn_discover vyn-discover usb --wi
want="--ip"; expect "$d" _vyn_discover vyn-discover activate ip --i
want="0 1"; expect "$d" _vyn_discover vyn-discover activate ip --ssl ""
# an option's value is not taken for the command
want="activate activated all doctor ip pairs rs232 usb watch"
expect "$d" _vyn_discover vyn-discover --authorize 04ab:0c1d ""

# --device offers the ports that activate offers (whatever this machine has)
want=$(complete_words "$d" _vyn_discover vyn-discover activate usb tty | sed 's/ $//')
expect "$d" _vyn_discover vyn-discover --device tty
want=""; expect "$d" _vyn_discover vyn-discover --device 04ab:

s=$completion/vyn-terminal-sim
want="--help --version ip serial"; expect "$s" _vyn_terminal_sim vyn-terminal-sim ""
want="no-ok"; expect "$s" _vyn_terminal_sim vyn-terminal-sim serial --fault no-
want="--record --reply-port --requests"; expect "$s" _vyn_terminal_sim vyn-terminal-sim ip --re

t=$completion/vyn-testbed
want="-- --activated --clean-home --config --help --ip --quiet --rs232 --usb --workdir"
expect "$t" _vyn_testbed vyn-testbed ""
want="--clean-home --config"; expect "$t" _vyn_testbed vyn-testbed --ip 3 --c
want="ttyS3 ttyS30 ttyS31"; expect "$t" _vyn_testbed vyn-testbed --rs232 ttyS3
# after "--" the command's own words: no option of vyn-testbed
want=""; expect "$t" _vyn_testbed vyn-testbed --quiet -- vyn-discover --cle
echo "man/completion test: ok"
