#!/usr/bin/env bash
# launcher.exe at a path of more than 260 characters. Cut off at 260, that path would name one of
# its parent directories, where a planted dravencore.dll waits: it must never be loaded.
# CreateProcessW takes no such path, but Wine starts a program by its Unix path, which it sees
# as a path on drive Z:.
#   long_path_test.sh WINE_ARCH BIN_DIR WORK_DIR
set -euo pipefail
arch=$1 bin=$2 work=$3
run=$(dirname "$0")/../../scripts/wine-run

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
directory=$work
while [ $(( ${#directory} + 2 + 13 )) -lt 300 ]; do directory=$directory/dddddddddddddddddddddddddddddd; done
mkdir -p "$directory"

dos_path="Z:${directory//\//\\}\\launcher.exe"
cut_off=${dos_path:0:259}
parent_dos=${cut_off%\\*}
parent=${parent_dos#Z:}
parent=${parent//\\//}
[ ${#parent} -lt ${#directory} ] || { echo "the cut falls in the file name; make the path longer"; exit 1; }

cp "$bin/launcher.exe" "$directory/launcher.exe"
cp "$bin/test_engine.dll" "$directory/dravencore.dll"
cp "$bin/decoy_engine.dll" "$parent/dravencore.dll"

set +e
output=$("$run" "$arch" "$directory/launcher.exe" return 7 2>&1)
code=$?
set -e
echo "path: ${#dos_path} characters; decoy in $parent_dos"
echo "output: $output"
echo "exit code: $code"
case $output in *DECOY*) echo "FAIL: the decoy in a parent directory was loaded"; exit 1 ;; esac
[ "$code" -eq 7 ] || { echo "FAIL: expected the engine's 7"; exit 1; }
echo "passed"
