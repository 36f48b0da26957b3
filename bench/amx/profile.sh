#!/usr/bin/env bash
# Where the interpreter spends its time, by handler: records a profiler run of one
# benchmark image and puts each sample down to the handler it fell in.
#
#   bench/amx/profile.sh BUILD_DIR IMAGE [TOP]      (needs perf: linux-perf)
set -eu
usage() {
  printf '%s\n' "usage: ${0##*/} BUILD_DIR IMAGE [TOP]" \
    "Records a profiler run (perf) of the benchmark image IMAGE with BUILD_DIR/bench/amx/vurk-amx-handlers" \
    "and prints the TOP (default 25) places its samples fell in, the interpreter's by instruction handler."
}
refuse() {
  printf '%s: %s\n' "${0##*/}" "$1" >&2
  usage >&2
  exit 2
}
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
    -*) refuse "unknown option $arg" ;;
  esac
done
[ $# -ge 2 ] && [ $# -le 3 ] || refuse "BUILD_DIR and IMAGE are required, TOP may follow"
build=$1 image=$2 top=${3:-25}
case $top in '' | *[!0-9]*) refuse "TOP: '$top' is not a whole number" ;; esac
tool=$build/bench/amx/vurk-amx-handlers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
perf record -q -o "$work/perf.data" "$tool" "$image" "$work/map" >/dev/null 2>&1
perf script -i "$work/perf.data" -F ip,sym 2>/dev/null >"$work/samples"
python3 - "$work/map" "$work/samples" "$top" <<'PY'
import bisect, collections, sys
labels = sorted((int(a, 16), n) for a, n in (l.split(None, 1) for l in open(sys.argv[1])))
addrs = [a for a, _ in labels]
counts, total = collections.Counter(), 0
for line in open(sys.argv[2]):
    parts = line.split()
    if not parts:
        continue
    total += 1
    ip = int(parts[0], 16)
    sym = " ".join(parts[1:]) or "?"
    if sym.startswith("vurk::amx::") and (sym.endswith("::run") or sym.endswith("::run<false>") or sym.endswith("::run<true>")):
        k = bisect.bisect_right(addrs, ip) - 1
        counts[labels[k][1].strip() if k >= 0 else "(run prologue)"] += 1
    else:
        counts["[" + sym + "]"] += 1
for name, c in counts.most_common(int(sys.argv[3])):
    print(f"{100.0 * c / total:6.2f}%  {name}")
PY
