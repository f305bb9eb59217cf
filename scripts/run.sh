#!/usr/bin/env bash
# The main job: build the installer, publish the sample application as
# release 1 into a local content tree (with the installer as the channel's
# bootstrapper), serve it with nginx on 127.0.0.1, and run the installer
# (pinned to the publishing key) in a throwaway home from its install
# location: it installs and launches the application. Then publish release 2
# with one changed file and the installer rebuilt with a newer version, and
# run the installer again: it replaces itself, and its successor downloads
# only the new chunks and relaunches the application. A third run finds
# nothing new and starts the application at once.
#
#   bash scripts/run.sh            the three runs above
#   bash scripts/run.sh --welcome  one run from outside the install location:
#                                  the window opens on the welcome page (the
#                                  script presses nothing; close the window,
#                                  or it is ended after QUARN_RUN_LIMIT seconds
#                                  when there is no display)
#
# Everything lands in build/run (kept apart from build/release, so the pinned
# key never reaches the test build); build/run/demo is made anew by every
# run. Exit code 0 only when the runs installed, self-updated and launched
# the application; any other end names the step that failed and the log to
# read.
set -Eeuo pipefail
echo "run.sh: the main job; everything lands in build/run (the throwaway home, logs and content tree in build/run/demo)"

STEP="starting"
STEP_LOG="the messages above"
step() { STEP=$1; STEP_LOG=${2:-the messages above}; printf '\n== %s\n' "$STEP"; }
on_error() {
  local code=$?
  trap - ERR
  printf '\nrun.sh: FAILED (exit code %s) at the step "%s", line %s; read %s\n' "$code" "$STEP" "$1" "$STEP_LOG" >&2
  exit "$code"
}
trap 'on_error $LINENO' ERR

MODE=install
case "${1:-}" in
  "") ;;
  --welcome) MODE=welcome ;;
  *) echo "usage: bash scripts/run.sh [--welcome]" >&2; exit 2 ;;
esac

step "checking the Debian packages"
cd "$(dirname "$0")/.."
source scripts/deps.sh
tolvar_install_deps

REPO=$PWD
BUILD=$REPO/build/run
WORK=$BUILD/demo
BUILD_LOG=$WORK/build.log
rm -rf "$WORK"
mkdir -p "$WORK"
LAUNCHERS=()
command -v ccache >/dev/null && LAUNCHERS=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# The installer's version, and the newer one release 2 offers.
VERSION_1=1.0.0
VERSION_2=1.1.0

# Shows the build's progress: ninja's own line, rewritten in place on a
# terminal; elsewhere a line per linked target and per tenth of the steps.
show_progress() {
  local line tenth=0 n total
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*) ]] || continue
    n=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
    if [ -t 1 ]; then
      printf '\r\033[K   %.*s' "$(( ${COLUMNS:-100} - 4 ))" "$line"
    elif [[ ${BASH_REMATCH[3]} == Linking* ]] || (( n * 10 / total > tenth )); then
      tenth=$(( n * 10 / total ))
      echo "   $line"
    fi
  done
  if [ -t 1 ]; then printf '\r\033[K'; fi
}
# build TARGET...: the output goes to BUILD_LOG, the progress to the screen.
build() {
  echo "   building $*"
  cmake --build "$BUILD" -j "$(nproc)" --target "$@" 2>&1 | tee -a "$BUILD_LOG" | show_progress
}
configure() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVAR_BENCH=OFF "${LAUNCHERS[@]}" "$@" \
    >>"$BUILD_LOG" 2>&1
}

# --- build the publishing tool and the sample application -------------------
step "building the publishing tool and the sample application in $BUILD" "$BUILD_LOG"
configure -DQUARN_RUNTIME_CONFIG= -DQUARN_INSTALLER_VERSION=$VERSION_1
build tolvar-publish sample-app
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
step "starting nginx on a free loopback port" "$NGINX/error.log"
PORT=
for _ in 1 2 3 4 5 6 7 8; do
  candidate=$((20000 + RANDOM % 40000))
  if start_nginx "$candidate"; then PORT=$candidate; break; fi
done
[ -n "$PORT" ] || { echo "nginx did not start" >&2; false; }
HOST=127.0.0.1:$PORT
echo "nginx serves $TREE at http://$HOST/ (access log $NGINX/access.log)"

# --- key and release 1 ------------------------------------------------------
step "making a signing key and publishing release 1"
KEY=$WORK/signing.key
PUBLIC_KEY=$("$PUBLISH" keygen "$KEY")
echo "signing key $KEY, public key $PUBLIC_KEY"
SRC=$WORK/app-src
mkdir -p "$SRC/bin" "$SRC/share"
cp "$BUILD/sample-app" "$SRC/bin/sample-app"
echo "Quarn sample data, release 1" >"$SRC/share/notes.txt"
head -c 3000000 /dev/urandom >"$SRC/share/assets.bin"
RUNTIME_CONFIG=$WORK/installer.runtime-config.json
# publish SEQ VERSION [INSTALLER INSTALLER_VERSION]
publish() {
  local seq=$1 version=$2 offered=()
  [ $# -eq 4 ] && offered=(--bootstrapper "$3" --bootstrapper-version "$4")
  "$PUBLISH" publish --key "$KEY" --source "$SRC" --out "$TREE" --channel stable --seq "$seq" \
    --package quarn --version "$version" --seed-host "$HOST" --scheme http --target-root app \
    --launch app/bin/sample-app --launch-arg --stay-ms=3000 --runtime-config "$RUNTIME_CONFIG" \
    --chunk-sizes 16384:65536:262144 "${offered[@]}"
}
# The installer embeds the runtime configuration this writes.
publish 1 1.0.0

# --- the installer, pinned to the key -----------------------------------------
# build_installer VERSION: the installer with that version, kept as WORK/quarn-installer-VERSION.
build_installer() {
  configure -DQUARN_RUNTIME_CONFIG="$RUNTIME_CONFIG" -DQUARN_INSTALLER_VERSION="$1"
  build quarn-installer
  cp "$BUILD/quarn-installer" "$WORK/quarn-installer-$1"
}
step "building the installer $VERSION_1 with the runtime configuration $RUNTIME_CONFIG" "$BUILD_LOG"
build_installer $VERSION_1
step "publishing release 1 again, now offering the installer $VERSION_1 as the bootstrapper"
publish 1 1.0.0 "$WORK/quarn-installer-$VERSION_1" $VERSION_1

# Qt, fontconfig and Mesa keep caches under the home folder (Mesa finds it
# from the user database, not from HOME): every program of the job gets a
# home inside WORK, never the caller's.
home_env() {
  HOME_ENV=(env HOME="$1" XDG_CACHE_HOME="$1/.cache" XDG_CONFIG_HOME="$1/.config" XDG_DATA_HOME="$1/.local/share"
    XDG_STATE_HOME="$1/.local/state")
}

SHOTS=$BUILD/screenshots
step "rendering the pages offscreen into $SHOTS" "$WORK/screenshots.out"
build quarn_app_tests
mkdir -p "$WORK/screenshot-home"
home_env "$WORK/screenshot-home"
"${HOME_ENV[@]}" QT_QPA_PLATFORM=offscreen \
  "$BUILD/Quarn.Installer/app/quarn_app_tests" --gtest_filter='PageScreenshots.*' --gtest_brief=1 \
  >"$WORK/screenshots.out" 2>&1 || echo "the page screenshots failed; see $WORK/screenshots.out"

HOME_DIR=$WORK/home
ROOT=$HOME_DIR/.local/share/Quarn
INSTALLED=$ROOT/quarn-installer
mkdir -p "$ROOT" "$SHOTS"
cp "$WORK/quarn-installer-$VERSION_1" "$INSTALLED"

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

# The processes running a program of the install root: the installer, a
# successor it handed over to, the application.
root_processes() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid=${exe#/proc/}; pid=${pid%/exe}
    case "$(readlink "$exe" 2>/dev/null)" in "$ROOT"/*) echo "$pid" ;; esac
  done
}
# Runs in the run's environment (under Xvfb its display lives as long as
# this): the program, then everything it started from the install root,
# which is ended by its pid when it outlives the time limit.
run_and_wait() {
  local limit=$1 program=$2 waited=0 pids
  timeout -k 5 "$limit" "$program" || true
  while pids=$(root_processes) && [ -n "$pids" ]; do
    if (( waited >= limit * 10 )); then
      echo "run.sh: ending what still runs after ${limit}s: pids" $pids
      kill $pids 2>/dev/null || true
      break
    fi
    sleep 0.1; waited=$(( waited + 1 ))
  done
}

# run_installer NAME PROGRAM: runs PROGRAM with the throwaway home; its output
# (and the output of what it starts, which inherits it) goes to WORK/NAME.out.
run_installer() {
  local name=$1 program=$2 out=$WORK/$1.out
  local log; log=$(log_file)
  LOG_MARK=$(( $( [ -n "$log" ] && wc -l <"$log" || echo 0) + 1 ))
  home_env "$HOME_DIR"
  local env=("${HOME_ENV[@]}" XDG_RUNTIME_DIR="$WORK/xdg" ROOT="$ROOT")
  mkdir -p "$WORK/xdg" && chmod 700 "$WORK/xdg"
  [ "$DISPLAY_WAY" = offscreen ] && env+=(QT_QPA_PLATFORM=offscreen)
  local started; started=$(date +%s%N)
  # xvfb-run's shell drops exported functions: the script carries them.
  local script; script="$(declare -f run_and_wait root_processes); run_and_wait \"\$@\""
  case "$DISPLAY_WAY" in
    xvfb) "${env[@]}" xvfb-run -a -s "-screen 0 1280x800x24" bash -c "$script" run "$RUN_LIMIT" "$program" >"$out" 2>&1 ;;
    *) "${env[@]}" bash -c "$script" run "$RUN_LIMIT" "$program" >"$out" 2>&1 ;;
  esac
  local ended; ended=$(date +%s%N)
  echo "installer run '$name' took $(( (ended - started) / 1000000 )) ms"
}

# The lines of the installer's log written since the last run started.
run_log() { sed -n "$LOG_MARK,\$p" "$(log_file)" 2>/dev/null || true; }

report_run() {
  local name=$1 before=$2
  local after; after=$(chunks_fetched)
  echo "chunks fetched in run '$name': $((after - before))"
  echo "the application's output:"
  grep 'sample-app\[' "$WORK/$name.out" | sed 's/^/    /' || echo "    (none)"
  run_log | grep -E 'starting; checks|Launched from|Release .*changed|Nothing to do|bootstrapper|First frame|Started the application|\[error\]' |
    sed 's/^/    log: /' || true
}

if [ "$MODE" = welcome ]; then
  step "running the installer from outside its install location: the welcome page" "the installer log in $ROOT/logs"
  cp "$WORK/quarn-installer-$VERSION_1" "$WORK/quarn-installer"
  # Nobody can press Install on a virtual display: the window stays a while.
  [ "$DISPLAY_WAY" = display ] || RUN_LIMIT=${QUARN_RUN_LIMIT:-15}
  echo "the window stays ${RUN_LIMIT}s at most (QUARN_RUN_LIMIT)"
  run_installer welcome "$WORK/quarn-installer"
  echo "log: $(log_file)"
  grep -h 'welcome page' "$(log_file)" | tail -1 | sed 's/^/    /'
  grep -q 'opening the welcome page' "$(log_file)"
  step "done: the installer opened its welcome page"
  exit 0
fi

step "run 1: first install" "the installer log in $ROOT/logs and $WORK/run1.out"
before=$(chunks_fetched)
run_installer run1 "$INSTALLED"
report_run run1 "$before"
ok1=0
grep -q 'sample-app\[.*running with' "$WORK/run1.out" && [ -f "$ROOT/app/share/notes.txt" ] && ok1=1

step "publishing release 2: one file changed, and the installer $VERSION_2" "$BUILD_LOG"
echo "Quarn sample data, release 2: changed" >"$SRC/share/notes.txt"
build_installer $VERSION_2
publish 2 2.0.0 "$WORK/quarn-installer-$VERSION_2" $VERSION_2

step "run 2: the installer replaces itself, its successor updates" "the installer log in $ROOT/logs and $WORK/run2.out"
before=$(chunks_fetched)
run_installer run2 "$INSTALLED"
report_run run2 "$before"
ok2=0 self_updated=0
grep -q 'sample-app\[.*running with' "$WORK/run2.out" && grep -q 'release 2' "$ROOT/app/share/notes.txt" 2>/dev/null && ok2=1
run_log | grep -q "Updating the bootstrapper from $VERSION_1 to $VERSION_2" &&
  run_log | grep -q "Installer $VERSION_2 starting" && cmp -s "$INSTALLED" "$WORK/quarn-installer-$VERSION_2" &&
  self_updated=1

step "run 3: nothing new (the application starts at once, no window)" "the installer log in $ROOT/logs and $WORK/run3.out"
before=$(chunks_fetched)
run_installer run3 "$INSTALLED"
report_run run3 "$before"
ok3=0
grep -q 'sample-app\[.*running with' "$WORK/run3.out" && run_log | grep -q 'Nothing to do' && ok3=1

step "installed tree ($ROOT)"
(cd "$ROOT" && find . -path ./logs -prune -o -type f -print | sort | sed 's/^/    /')
echo "installer log: $(log_file)"
echo "installer output: $WORK/run1.out, $WORK/run2.out, $WORK/run3.out"
echo "content tree: $TREE"
echo "page screenshots: $SHOTS"
ls "$SHOTS" 2>/dev/null | grep '^page-' | sed 's/^/    /' || true

STEP="the summary" STEP_LOG="the installer log $(log_file)"
yes_no() { if [ "$1" = 1 ]; then echo yes; else echo NO; fi; }
printf '\n== summary\n'
echo "run 1, first install: installed release 1 and launched the application: $(yes_no $ok1)"
echo "run 2, update: the installer replaced itself ($VERSION_1 -> $VERSION_2) and its successor finished the update: $(yes_no $self_updated)"
echo "       release 2 installed and the application launched: $(yes_no $ok2)"
echo "run 3, nothing new: the application started at once: $(yes_no $ok3)"
if [ "$ok1$ok2$self_updated$ok3" = 1111 ]; then
  echo "all three runs did what they should"
  exit 0
fi
echo "run.sh: FAILED: see the summary above and the installer log $(log_file)" >&2
tail -30 "$(log_file)" 2>/dev/null >&2 || true
exit 1
