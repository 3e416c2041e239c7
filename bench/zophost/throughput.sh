#!/usr/bin/env bash
# zophost get against curl on one local server, side by side: the demo site
# (waiting time 0, free-download throttle off) serves a generated file of
# 256 MiB and of 1 GiB; curl fetches it through the site's premium login,
# zophost through the demo zopster with a premium account. Reported per size:
# transfer throughput of each (curl: its own download speed; zophost: the
# file size over the transfer time it reports in --json), their ratio, the
# whole zophost command's wall time (plug-in start included), and the maximum
# resident memory of both (GNU time). The site gives no checksum, so neither
# side reads the file a second time.
#
#   bash bench/zophost/throughput.sh [BUILD_DIR]       (default: build)
#   SIZES="268435456" ROUNDS=3 bash bench/zophost/throughput.sh   (other sizes, rounds)
#
# Targets: zophost at >= 0.9 of curl's throughput; zophost's maximum resident
# memory about the same for both sizes (memory flat in file size).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${1:-build}
TOOLS="$(pwd)/$BUILD_DIR/tools"
[[ -x "$TOOLS/zophost" && -x "$TOOLS/zopdemo-site" ]] || {
  echo "build zophost and zopdemo-site first (cmake --build $BUILD_DIR --target zophost zopdemo-site)"
  exit 1
}
[[ -x /usr/bin/time ]] || { echo "GNU time (/usr/bin/time) is needed for the memory figures"; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zophost-bench.XXXXXX")
SITE_PID=
cleanup() {
  [[ -n "$SITE_PID" ]] && kill "$SITE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export ZOP_REGISTRY_DIR="$WORK/registry" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" \
       XDG_STATE_HOME="$WORK/state" XDG_RUNTIME_DIR="$WORK/runtime" ZOPHOST_USER=demo ZOPHOST_PASSWORD=demo
mkdir -p "$WORK/runtime" && chmod 700 "$WORK/runtime"

start_site() {
  [[ -n "$SITE_PID" ]] && { kill "$SITE_PID"; wait "$SITE_PID" 2>/dev/null || true; }
  "$TOOLS/zopdemo-site" --wait 0 --rate 0 --no-sha --size "$1" > "$WORK/site.log" 2>&1 &
  SITE_PID=$!
  for _ in $(seq 1200); do grep -q '^PORT ' "$WORK/site.log" 2>/dev/null && break; sleep 0.1; done
  PORT=$(awk '/^PORT /{print $2}' "$WORK/site.log")
  ROOT="http://127.0.0.1:$PORT"
  export ZOPDEMO_SITE="$ROOT/"
}

# curl: log in, ask for the premium link, fetch it; prints "BYTES_PER_S MAX_RSS_KB".
run_curl() {
  local jar="$WORK/jar" out="$WORK/curl-out"
  rm -f "$jar" "$out"
  curl -s -c "$jar" -b "$jar" -d user=demo -d password=demo "$ROOT/login" -o /dev/null
  local link
  link=$(curl -s -c "$jar" -b "$jar" "$ROOT/premium/demo1" | grep -o '/dl/[^"]*')
  local speed
  speed=$(/usr/bin/time -f '%M' -o "$WORK/curl-rss" curl -s -b "$jar" -o "$out" -w '%{speed_download}' "$ROOT$link")
  rm -f "$out"
  echo "$speed $(cat "$WORK/curl-rss")"
}

# zophost get --json; prints "BYTES_PER_S MAX_RSS_KB WALL_S".
run_zophost() {
  local bytes=$1 out="$WORK/zophost-out"
  rm -rf "$out"
  local began ended
  began=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$WORK/zophost-rss" "$TOOLS/zophost" get "$ROOT/file/demo1" -o "$out" --json \
    > "$WORK/zophost.json" 2> "$WORK/zophost.err" || { cat "$WORK/zophost.err"; exit 1; }
  ended=$(date +%s.%N)
  local seconds
  seconds=$(grep -o '"transfer_seconds": [0-9.]*' "$WORK/zophost.json" | awk '{print $2}')
  rm -rf "$out"
  awk -v b="$bytes" -v s="$seconds" -v r="$(cat "$WORK/zophost-rss")" -v w="$(awk -v a="$began" -v b="$ended" 'BEGIN { print b - a }')" \
    'BEGIN { printf "%.0f %d %.2f\n", b / s, r, w }'
}

mib() { awk -v b="$1" 'BEGIN { printf "%.0f MiB/s", b / 1048576 }'; }

"$TOOLS/zophost" list > /dev/null  # deploy the plug-in folder and compile the zopster once
printf '%-8s %-6s %14s %14s %7s %15s %15s %12s\n' SIZE ROUND CURL ZOPHOST RATIO "CURL MAX RSS" "ZOPHOST MAX RSS" "ZOPHOST WALL"
for size in ${SIZES:-$((256 << 20)) $((1024 << 20))}; do
  start_site "$size"
  for round in $(seq "${ROUNDS:-5}"); do
    # Each side goes first in every other round: a busy moment hits both alike.
    if ((round % 2)); then
      read -r c_speed c_rss < <(run_curl)
      read -r z_speed z_rss z_wall < <(run_zophost "$size")
    else
      read -r z_speed z_rss z_wall < <(run_zophost "$size")
      read -r c_speed c_rss < <(run_curl)
    fi
    printf '%-8s %-6s %14s %14s %7.2f %12s KiB %12s KiB %10s s\n' "$((size >> 20))M" "$round" "$(mib "$c_speed")" \
      "$(mib "$z_speed")" "$(awk -v z="$z_speed" -v c="$c_speed" 'BEGIN { print z / c }')" "$c_rss" "$z_rss" "$z_wall"
    echo "$((size >> 20)) $c_speed $z_speed $z_rss" >> "$WORK/rounds"
  done
done
# Per size: the median of each side's throughput (rounds vary on a shared
# machine), their ratio, and zophost's largest resident memory.
echo
sort -n "$WORK/rounds" | awk '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { if ($1 != size && n) report(); size = $1; c[++n] = $2; z[n] = $3; if ($4 > rss) rss = $4 }
  function report() { mc = median(c, n); mz = median(z, n)
    printf "%dM median: curl %.0f MiB/s, zophost %.0f MiB/s, ratio %.2f; zophost max RSS %d KiB\n", size, mc / 1048576, mz / 1048576, mz / mc, rss
    n = 0; rss = 0; delete c; delete z }
  END { if (n) report() }'

