#!/usr/bin/env bash
# kvt render beside xmp and openmpt123, in one run: 30 minutes of the
# six-voice song through the default path (plug-in and player process,
# unpinned) and with --engine pinned to one core, raw to /dev/null, and the
# peers' peers.sh on the same core, three rounds; prints each figure's median
# as x realtime and as a ratio to xmp's. With --before DIR, a second build's
# kvt takes its turn beside this one's in every round.
# Usage: bench/vs_peers.sh [--before BUILD_DIR] [--core N] BUILD_DIR PEERS_SH
set -eu
before="" core=11
while [ $# -gt 2 ]; do
    case $1 in
    --before) before=$2; shift 2 ;;
    --core) core=$2; shift 2 ;;
    *) break ;;
    esac
done
build=$1 peers=$2
here=$(cd "$(dirname "$0")" && pwd)
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
"$build/kvt" asm "$here/six_voice.kvts" -o "$d/six.kvt"
seconds=1800

# x realtime of one whole-process run.
speed() {
    local s e
    s=$(date +%s.%N)
    "$@" "$d/six.kvt" -o - --format raw --seconds $seconds >/dev/null
    e=$(date +%s.%N)
    python3 -c "print(round($seconds / ($e - $s)))"
}

names=() builds=()
[ -n "$before" ] && names+=(before) && builds+=("$before")
names+=(after) && builds+=("$build")
for _ in 1 2 3; do
    for i in "${!builds[@]}"; do
        echo "${names[$i]} default $(speed "${builds[$i]}/kvt" render)" >>"$d/figures"
        echo "${names[$i]} engine $(speed taskset -c "$core" "${builds[$i]}/kvt" render --engine)" >>"$d/figures"
    done
    "$peers" "$core" | sed -n 's/^xmp: \([0-9]*\) x realtime; openmpt123: \([0-9]*\) x realtime$/peer xmp \1\npeer openmpt123 \2/p' >>"$d/figures"
done
python3 - "$d/figures" <<'EOF'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    who, what, x = line.split()
    runs.setdefault((who, what), []).append(int(x))
median = {k: statistics.median(v) for k, v in runs.items()}
xmp = median[("peer", "xmp")]
print("| | x realtime (median of 3) | / xmp | the three runs |")
print("|---|---|---|---|")
for (who, what), m in median.items():
    print(f"| {who} {what} | {m:,.0f} | {m / xmp:.2f} | {', '.join(map(str, runs[(who, what)]))} |")
EOF
