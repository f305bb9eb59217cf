#!/usr/bin/env bash
# The main job: build the installer, publish the sample application as
# release 1 into a local content tree, serve it with nginx on 127.0.0.1, and
# run the installer (pinned to the publishing key) in a throwaway home from
# its install location: it installs and launches the application. Then
# publish release 2 with one changed file and run the installer again: it
# downloads only the new chunks and relaunches the application.
#
#   bash scripts/run.sh            the two runs above
#   bash scripts/run.sh --welcome  one run from outside the install location:
#                                  the window opens on the welcome page (the
#                                  script presses nothing; close the window)
#
# Everything lands in build/run (kept apart from build/release, so the pinned
# key never reaches the test build). Exit code 0 only when both runs
# installed and launched the application.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
tolvar_install_deps

MODE=install
case "${1:-}" in
  "") ;;
  --welcome) MODE=welcome ;;
  *) echo "usage: bash scripts/run.sh [--welcome]" >&2; exit 2 ;;
esac

REPO=$PWD
BUILD=$REPO/build/run
WORK=$BUILD/demo
rm -rf "$WORK"
mkdir -p "$WORK"
LAUNCHERS=()
command -v ccache >/dev/null && LAUNCHERS=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

say() { printf '\n== %s\n' "$*"; }

# --- build the publishing tool and the sample application -------------------
say "building the publishing tool and the sample application in $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAR_BENCH=OFF \
  -DQUARN_RUNTIME_CONFIG= "${LAUNCHERS[@]}" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target tolvar-publish sample-app >/dev/null
PUBLISH=$BUILD/tolvar-publish

# --- serve the content tree -------------------------------------------------
TREE=$WORK/content
NGINX=$WORK/nginx
mkdir -p "$TREE" "$NGINX/tmp"
NGINX_PID=
stop_nginx() { if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; fi; }
trap stop_nginx EXIT
start_nginx() {
  local port=$1
  {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    cat <<EOF
worker_processes 1;
error_log $NGINX/error.log warn;
pid $NGINX/nginx.pid;
events { worker_connections 256; }
http {
  access_log $NGINX/access.log;
  default_type application/octet-stream;
  sendfile on;
  keepalive_timeout 5s;
  client_body_temp_path $NGINX/tmp;
  proxy_temp_path $NGINX/tmp;
  fastcgi_temp_path $NGINX/tmp;
  uwsgi_temp_path $NGINX/tmp;
  scgi_temp_path $NGINX/tmp;
  server {
    listen 127.0.0.1:$port;
    root $TREE;
    location / { }
  }
}
EOF
  } >"$NGINX/nginx.conf"
  /usr/sbin/nginx -p "$NGINX/" -e "$NGINX/error.log" -c "$NGINX/nginx.conf" -g "daemon off;" \
    >/dev/null 2>>"$NGINX/stderr.log" &
  NGINX_PID=$!
  for _ in $(seq 100); do
    if ! kill -0 "$NGINX_PID" 2>/dev/null; then NGINX_PID=; return 1; fi
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then return 0; fi
    sleep 0.05
  done
  stop_nginx; NGINX_PID=; return 1
}
PORT=
for _ in 1 2 3 4 5 6 7 8; do
  candidate=$((20000 + RANDOM % 40000))
  if start_nginx "$candidate"; then PORT=$candidate; break; fi
done
[ -n "$PORT" ] || { echo "nginx did not start; see $NGINX/error.log" >&2; exit 1; }
HOST=127.0.0.1:$PORT
say "nginx serves $TREE at http://$HOST/ (access log $NGINX/access.log)"

# --- key and release 1 ------------------------------------------------------
KEY=$WORK/signing.key
PUBLIC_KEY=$("$PUBLISH" keygen "$KEY")
echo "signing key $KEY, public key $PUBLIC_KEY"
SRC=$WORK/app-src
mkdir -p "$SRC/bin" "$SRC/share"
cp "$BUILD/sample-app" "$SRC/bin/sample-app"
echo "Quarn sample data, release 1" >"$SRC/share/notes.txt"
head -c 3000000 /dev/urandom >"$SRC/share/assets.bin"
RUNTIME_CONFIG=$WORK/installer.runtime-config.json
publish() {
  local seq=$1 version=$2
  "$PUBLISH" publish --key "$KEY" --source "$SRC" --out "$TREE" --channel stable --seq "$seq" \
    --package quarn --version "$version" --seed-host "$HOST" --scheme http --target-root app \
    --launch app/bin/sample-app --launch-arg --stay-ms=3000 --runtime-config "$RUNTIME_CONFIG" \
    --chunk-sizes 16384:65536:262144
}
say "publishing release 1"
publish 1 1.0.0

# --- the installer, pinned to the key -----------------------------------------
say "building the installer with the runtime configuration $RUNTIME_CONFIG"
cmake -S . -B "$BUILD" -DQUARN_RUNTIME_CONFIG="$RUNTIME_CONFIG" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target quarn-installer >/dev/null

say "rendering the pages offscreen into $BUILD/screenshots"
cmake --build "$BUILD" -j "$(nproc)" --target quarn_app_tests >/dev/null
QT_QPA_PLATFORM=offscreen "$BUILD/Quarn.Installer/app/quarn_app_tests" --gtest_filter='PageScreenshots.*' --gtest_brief=1 >"$WORK/screenshots.out" 2>&1 ||
  echo "the page screenshots failed; see $WORK/screenshots.out"

HOME_DIR=$WORK/home
ROOT=$HOME_DIR/.local/share/Quarn
INSTALLED=$ROOT/quarn-installer
SHOTS=$BUILD/screenshots
mkdir -p "$ROOT" "$SHOTS"
cp "$BUILD/quarn-installer" "$INSTALLED"

# Display: the user's, else Xvfb, else Qt's offscreen platform.
DISPLAY_WAY=display
if [ -z "${DISPLAY:-}" ]; then
  if command -v xvfb-run >/dev/null && xvfb-run -a true 2>/dev/null; then DISPLAY_WAY=xvfb; else DISPLAY_WAY=offscreen; fi
fi
echo "display: $DISPLAY_WAY"

# The log rolls daily: installer-YYYYMMDD.log, the newest is today's.
log_file() { ls -t "$ROOT"/logs/installer*.log 2>/dev/null | head -1 || true; }
# A run that ends on the error page waits for its Close button: cut it short.
RUN_LIMIT=${QUARN_RUN_LIMIT:-120}

chunks_fetched() { grep -c ' "GET /chunks/[^ ]* HTTP/[0-9.]*" 20[06] ' "$NGINX/access.log" 2>/dev/null || true; }

# run_installer NAME PROGRAM: runs PROGRAM with the throwaway home; its output
# (and the launched application's, which inherits it) goes to WORK/NAME.out.
run_installer() {
  local name=$1 program=$2 out=$WORK/$1.out
  local log; log=$(log_file)
  LOG_MARK=$(( $( [ -n "$log" ] && wc -l <"$log" || echo 0) + 1 ))
  local env=(env HOME="$HOME_DIR" XDG_RUNTIME_DIR="$WORK/xdg")
  mkdir -p "$WORK/xdg" && chmod 700 "$WORK/xdg"
  [ "$DISPLAY_WAY" = offscreen ] && env+=(QT_QPA_PLATFORM=offscreen)
  local started=$(date +%s%N)
  case "$DISPLAY_WAY" in
    xvfb) "${env[@]}" xvfb-run -a -s "-screen 0 1280x800x24" timeout -k 5 "$RUN_LIMIT" "$program" >"$out" 2>&1 || true ;;
    *) "${env[@]}" timeout -k 5 "$RUN_LIMIT" "$program" >"$out" 2>&1 || true ;;
  esac
  local ended=$(date +%s%N)
  echo "installer run '$name' took $(( (ended - started) / 1000000 )) ms"
  # The application stays up a few seconds; wait for its pid file to go.
  for _ in $(seq 100); do [ -n "$(find "$ROOT" -name app.pid 2>/dev/null)" ] || break; sleep 0.1; done
  sleep 0.2
}

report_run() {
  local name=$1 before=$2
  local after; after=$(chunks_fetched)
  echo "chunks fetched in run '$name': $((after - before))"
  echo "the application's output:"
  grep 'sample-app\[' "$WORK/$name.out" | sed 's/^/    /' || echo "    (none)"
  sed -n "$LOG_MARK,\$p" "$(log_file)" 2>/dev/null | grep -E 'First frame|Started the application|\[error\]'  | sed 's/^/    log: /' || true
}

if [ "$MODE" = welcome ]; then
  say "running the installer from outside its install location: the welcome page"
  cp "$BUILD/quarn-installer" "$WORK/quarn-installer"
  # Nobody can press Install on a virtual display: the window stays a while.
  [ "$DISPLAY_WAY" = display ] || RUN_LIMIT=${QUARN_RUN_LIMIT:-15}
  run_installer welcome "$WORK/quarn-installer"
  echo "log: $(log_file)"
  grep -h 'welcome page' "$(log_file)" | tail -1 | sed 's/^/    /'
  grep -q 'opening the welcome page' "$(log_file)"
  exit 0
fi

say "run 1: first install"
before=$(chunks_fetched)
run_installer run1 "$INSTALLED"
report_run run1 "$before"
ok1=0
grep -q 'sample-app\[.*running with' "$WORK/run1.out" && [ -f "$ROOT/app/share/notes.txt" ] && ok1=1

say "publishing release 2 (one file changed)"
echo "Quarn sample data, release 2: changed" >"$SRC/share/notes.txt"
publish 2 2.0.0

say "run 2: update"
before=$(chunks_fetched)
run_installer run2 "$INSTALLED"
report_run run2 "$before"
ok2=0
grep -q 'sample-app\[.*running with' "$WORK/run2.out" && grep -q 'release 2' "$ROOT/app/share/notes.txt" 2>/dev/null && ok2=1

say "run 3: nothing new (the application starts at once, no window)"
before=$(chunks_fetched)
run_installer run3 "$INSTALLED"
report_run run3 "$before"

say "installed tree ($ROOT)"
(cd "$ROOT" && find . -path ./logs -prune -o -type f -print | sort | sed 's/^/    /')
echo "installer log: $(log_file)"
echo "installer output: $WORK/run1.out, $WORK/run2.out, $WORK/run3.out"
echo "page screenshots: $SHOTS"
ls "$SHOTS" 2>/dev/null | grep '^page-' | sed 's/^/    /' || true

if [ "$ok1" = 1 ] && [ "$ok2" = 1 ]; then
  say "both runs installed and launched the application"
  exit 0
fi
say "FAILED: run 1 ok=$ok1, run 2 ok=$ok2; see the log and the outputs above" >&2
tail -30 "$(log_file)" 2>/dev/null >&2 || true
exit 1
