#!/usr/bin/env bash
# faultkeep on a full volume: puts a file system of one 4 KiB page over the test prefix's crash
# dump directory, inside the test run's namespace (scripts/wine-namespace), where the wineserver
# and every Wine process of the run see it and the machine does not; then runs the FullVolume
# tests of faultkeep_windows_test, all of them: a filter that matches nothing, after a rename,
# would pass without running any. The mount goes when this script ends.
#   full_volume_test.sh WINE_ARCH TEST_PROGRAM   (WINEPREFIX set; scripts/wine-prefix start has run)
set -euo pipefail
arch=$1 program=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
run=("$root/scripts/wine-run" "$arch")
in_namespace=("$root/scripts/wine-namespace" run "${WINEPREFIX:?}/.namespace-pid")

# The directory as the launcher finds it (%LOCALAPPDATA%\Quorsa\Tiv\CrashDumps), as a Unix path.
local_app_data=$("${run[@]}" cmd /c echo %LOCALAPPDATA% </dev/null | tr -d '\r')
dumps=$("${run[@]}" winepath -u "$local_app_data\\Quorsa\\Tiv\\CrashDumps" </dev/null | tr -d '\r')
case $dumps in
"$WINEPREFIX"/*) ;;
*) echo "full_volume_test: '$dumps' is not inside the prefix"; exit 1 ;;
esac
mkdir -p "$dumps"
"${in_namespace[@]}" mount -t tmpfs -o size=4k faultkeep-full-volume "$dumps"
trap '"${in_namespace[@]}" umount "$dumps"' EXIT

# How many FullVolume tests there are; the run's JSON result says how many ran to completion.
expected=2
result=$WINEPREFIX/full_volume_result.json
rm -f "$result"
"${run[@]}" "$program" --gtest_filter='FullVolume.*' \
    --gtest_output="json:$("${run[@]}" winepath -w "$result" </dev/null | tr -d '\r')"
ran=$(python3 -c '
import json, sys
suites = json.load(open(sys.argv[1]))["testsuites"]
print(sum(test["result"] == "COMPLETED" for suite in suites for test in suite["testsuite"]))
' "$result")
if [ "$ran" != "$expected" ]; then
    echo "full_volume_test: $ran FullVolume tests ran, not $expected"
    exit 1
fi
