#!/usr/bin/env bash
# The product's main job, from a fresh clone: installs what is missing, builds
# the reference host and the plug-in, starts the bundled demo file-hosting
# site on 127.0.0.1 and downloads a file from it through `zophost get`: the
# enciphered demo zopster walks the free path (waiting time, captcha answered
# by the demo's answer command), the host fetches the final link with its
# cookie, shows the progress and checks the SHA-256 against the site's.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}

bash scripts/deps.sh
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
cmake --build "$BUILD_DIR" -j"$(nproc)" --target zophost zopdemo-site
TOOLS="$ROOT/$BUILD_DIR/tools"

# Everything the demo writes stays in one scratch folder.
WORK=$(mktemp -d /tmp/zophost-demo.XXXXXX)
SITE_PID=
cleanup() {
  [[ -n "$SITE_PID" ]] && kill "$SITE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export ZOP_REGISTRY_DIR="$WORK/registry" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" \
       XDG_STATE_HOME="$WORK/state"

"$TOOLS/zopdemo-site" --wait 5 > "$WORK/site.log" 2>&1 &
SITE_PID=$!
for _ in $(seq 50); do grep -q '^PORT ' "$WORK/site.log" 2>/dev/null && break; sleep 0.1; done
PORT=$(awk '/^PORT /{print $2}' "$WORK/site.log")
[[ -n "$PORT" ]] || { echo "the demo site did not start"; cat "$WORK/site.log"; exit 1; }
export ZOPDEMO_SITE="http://127.0.0.1:$PORT/"
URL="http://127.0.0.1:$PORT/file/demo1"

echo "== demo site on 127.0.0.1:$PORT; the zopsters zophost has:"
"$TOOLS/zophost" list
echo
echo "== zophost get $URL"
set +e
"$TOOLS/zophost" get "$URL" -o "$WORK/downloads" --captcha-cmd "$TOOLS/zopdemo-site --solve"
STATUS=$?
set -e
echo
if [[ $STATUS -eq 0 ]]; then
  echo "== done: the file came through the zopster, its checksum matches the site's"
  ls -l "$WORK/downloads"
else
  echo "== zophost get failed with exit code $STATUS"
fi
exit $STATUS
