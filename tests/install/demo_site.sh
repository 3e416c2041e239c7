# Sourced by the install tests: starts the demo site of a zopdemo-site
# executable on 127.0.0.1 with a short waiting time, logging to $WORK/site.log,
# and sets SITE_PID, ZOPDEMO_SITE (read by the demo zopster) and DEMO_URL.
# The caller's exit trap stops the site (stop_demo_site).
start_demo_site() {
  local site=$1
  "$site" --wait 2 > "$WORK/site.log" 2>&1 &
  SITE_PID=$!
  for _ in $(seq 100); do grep -q '^PORT ' "$WORK/site.log" 2>/dev/null && break; sleep 0.1; done
  local port
  port=$(awk '/^PORT /{print $2}' "$WORK/site.log")
  [[ -n "$port" ]] || { echo "FAIL: the demo site did not start"; cat "$WORK/site.log"; return 1; }
  export ZOPDEMO_SITE="http://127.0.0.1:$port/"
  DEMO_URL="http://127.0.0.1:$port/file/demo1"
}

stop_demo_site() {
  [[ -n "${SITE_PID:-}" ]] && kill "$SITE_PID" 2>/dev/null || true
}

# Everything the plug-in and the hosts write goes below $WORK.
isolate_environment() {
  export HOME="$WORK/home" ZOP_REGISTRY_DIR="$WORK/registry" XDG_CONFIG_HOME="$WORK/config" \
         XDG_DATA_HOME="$WORK/data" XDG_STATE_HOME="$WORK/state" TMPDIR="$WORK/tmp"
  mkdir -p "$HOME" "$TMPDIR"
}

# Checks that minimal-host's download arrived in folder $2 with the checksum
# the site gave, which the host printed into its log $1.
check_arrival() {
  local expected file actual
  expected=$(awk '/^site.s sha256 /{print $3}' "$1")
  file=$(find "$2" -type f 2>/dev/null | head -1)
  [[ -n "$expected" && -n "$file" ]] || { echo "FAIL: no file arrived in $2"; return 1; }
  actual=$(sha256sum "$file" | cut -d' ' -f1)
  [[ "$actual" == "$expected" ]] || { echo "FAIL: $file has sha256 $actual, the site's is $expected"; return 1; }
  echo "$(basename "$file") arrived, sha256 matches the site's"
}
