#!/bin/sh
# The Python example as a developer starts it: from the home folder, with the
# python3 of a virtual environment there first on PATH (vyn-testbed overlays
# the home, so the environment is the same inside).
#   venv_example_test.sh VYN_TESTBED PYTHON3 HOST_PY
set -u
tb=$1 python=$2 host=$3
here=$(cd "$(dirname "$0")" && pwd)
"$python" -m venv --without-pip "$HOME/.venvs/example" || exit 1
cd "$HOME" || exit 1
PATH="$HOME/.venvs/example/bin:$PATH" exec sh "$here/example_test.sh" "$tb" sh -c '
  case "$(command -v python3)" in
    "$HOME"/.venvs/example/bin/python3) exec python3 "$0" ;;
    *) echo "python3 is $(command -v python3), not the virtual environment'"'"'s" >&2; exit 1 ;;
  esac' "$host"
