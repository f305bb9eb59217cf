#!/usr/bin/env bash
# Package path and publisher next to casync (the content-defined-chunking
# peer), both on the same data and chunk sizes, served by one nginx on
# loopback. Not a timed test: it prints figures.
#
# Data sets:
#   usr    an application-like tree of SMALL_MB MiB (default 200) of real files
#          under /usr (most of them far below 1 MiB), at the default chunker
#          and at 16K/64K/256K; v2 = 5 % of the files replaced, edited, grown,
#          removed or added;
#   large  four 160 MiB files and 300 files of about 1 MiB (984 MiB), at the
#          default chunker; v2 = a few bytes changed in three large files and
#          one small one, one file added, one removed.
# Steps, interleaved with casync round after round (ROUNDS, default 3;
# LARGE_ROUNDS for the large set, default ROUNDS):
#   publish  pack and publish v1 into an empty store (casync make);
#   install  a fresh install of v1 (casync extract, no seed);
#   update   v1 -> v2 (casync extract with v1 as its seed).
# casync extracts from its store over the same nginx ("casync") in the first
# CASYNC_HTTP_ROUNDS rounds (default 1: its HTTP helper is slow here, tens of
# seconds for a few dozen requests while its processes sit idle), and from
# the store folder itself ("casync-local", no HTTP at all: the stricter
# yardstick) in every round.
# Each run records wall time, peak RSS (/usr/bin/time), the bytes and requests
# nginx served, and the 1-minute load average; the summary prints medians and
# the ratios this project / casync.
# Usage: bench/package_update_bench.sh [BUILD_DIR] (default build/release; the
# driver target package_update_bench must be built). BASELINE_BUILD, a build
# folder of another revision (its package_update_bench built), adds that
# revision's publish step ("baseline") to every round, between this one's and
# casync's, so both revisions are measured side by side. SETS="usr large" picks
# the data sets; USR_SIZES lists the chunk sizes for the usr set. Needs nginx,
# casync and python3. The usr set lives in BENCH_TMP (default /dev/shm, a
# tmpfs), the large one in BENCH_DISK (default /var/tmp).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/release}
driver=$build/bench/package_update_bench
[ -x "$driver" ] || driver=$build/package_update_bench
[ -x "$driver" ] || { echo "build the package_update_bench target first" >&2; exit 2; }
baseline=
if [ -n "${BASELINE_BUILD:-}" ]; then
  baseline=$BASELINE_BUILD/bench/package_update_bench
  [ -x "$baseline" ] || baseline=$BASELINE_BUILD/package_update_bench
  [ -x "$baseline" ] || { echo "build the package_update_bench target in $BASELINE_BUILD first" >&2; exit 2; }
fi
install_pkg() { if [ "$(id -u)" = 0 ]; then apt-get install -y "$@"; else sudo apt-get install -y "$@"; fi; }
command -v casync >/dev/null || install_pkg casync
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || install_pkg nginx
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

rounds=${ROUNDS:-3}
http_rounds=${CASYNC_HTTP_ROUNDS:-1}
sets=${SETS:-usr large}
small_mb=${SMALL_MB:-200}
default_sizes=$((5 << 20)):$((10 << 20)):$((20 << 20))
usr_sizes=${USR_SIZES:-$default_sizes 16384:65536:262144}
threshold=$((1 << 20))  # the publish tool's small-file threshold

work=$(mktemp -d -p "${BENCH_TMP:-/dev/shm}")
disk=$(mktemp -d -p "${BENCH_DISK:-/var/tmp}")
chmod 755 "$work" "$disk"  # nginx workers may run as another user
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work" "$disk"
}
trap cleanup EXIT
results=${RESULTS:-$repo/build/package_update_bench.tsv}
mkdir -p "$(dirname "$results")"
printf 'set\tsizes\tstep\ttool\tround\twall_s\tpeak_rss_kib\tbytes\trequests\tload\n' > "$results"

# --- data ---------------------------------------------------------------------

# v1: files under /usr in an order fixed by their paths' hashes (a spread over
# many folders), each below 4 MiB, until the tree holds the given size; v2:
# every 20th file replaced, edited, grown, removed or joined by a new one.
make_usr_tree() {
  python3 - "$1" "$2" "$3" <<'EOF'
import hashlib, os, random, shutil, sys
v1, v2, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
candidates = []
for top in ("/usr/share", "/usr/lib", "/usr/include", "/usr/bin"):
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            if "\\" in path:
                continue  # a package cannot carry a backslash in a name
            try:
                if os.path.isfile(path) and not os.path.islink(path) and os.path.getsize(path) < (4 << 20) \
                        and os.access(path, os.R_OK):
                    candidates.append(path)
            except OSError:
                pass
candidates.sort(key=lambda p: hashlib.sha1(p.encode()).hexdigest())
total, picked = 0, []
for path in candidates:
    if total >= mib << 20:
        break
    dest = os.path.join(v1, path.lstrip("/"))
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    try:
        shutil.copy(path, dest)
    except OSError:
        continue
    total += os.path.getsize(dest)
    picked.append(dest)
shutil.copytree(v1, v2, symlinks=True)
rng = random.Random(25)
for i, dest in enumerate(sorted(picked)):
    if i % 20:
        continue
    target = os.path.join(v2, os.path.relpath(dest, v1))
    size = os.path.getsize(target)
    action = (i // 20) % 5
    if action == 0:
        open(target, "wb").write(rng.randbytes(size))
    elif action == 1:
        with open(target, "r+b") as f:
            f.seek(size // 2)
            f.write(b"edited!!")
    elif action == 2:
        open(target, "ab").write(rng.randbytes(4096))
    elif action == 3:
        os.remove(target)
    else:
        open(target + ".added", "wb").write(rng.randbytes(rng.randrange(10000, 50000)))
print(f"{len(picked)} files, {total >> 20} MiB")
EOF
}

make_large_tree() {
  local v1=$1 v2=$2
  mkdir -p "$v1/large" "$v1/small"
  for i in 1 2 3 4; do head -c $((160 << 20)) /dev/urandom > "$v1/large/blob$i.bin"; done
  for i in $(seq 1 300); do
    mkdir -p "$v1/small/d$((i % 10))"
    head -c $(( (1 << 20) + i * 1000 )) /dev/urandom > "$v1/small/d$((i % 10))/f$i.dat"
  done
  cp -a "$v1" "$v2"
  for i in 1 2 3; do
    printf 'edit%d' "$i" | dd of="$v2/large/blob$i.bin" bs=1 seek=$(( (i * 37 + 11) << 20 )) conv=notrunc status=none
  done
  printf 'small edit' | dd of="$v2/small/d1/f1.dat" bs=1 seek=1000 conv=notrunc status=none
  head -c $((3 << 20)) /dev/urandom > "$v2/small/added.dat"
  rm "$v2/small/d2/f2.dat"
}

# --- nginx --------------------------------------------------------------------

serve=$work/serve  # links to each store, so one server reaches both folders
mkdir -p "$serve" "$work/nginx/logs"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 2;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 512; }
http {
  log_format bytes '\$request_uri \$status \$body_bytes_sent';
  access_log $work/nginx/logs/access.log bytes;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  disable_symlinks off;
  server {
    listen 127.0.0.1:$port;
    root $serve;
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $port))" 2>/dev/null && break; sleep 0.1; done
log=$work/nginx/logs/access.log

# run SET SIZES STEP TOOL ROUND COMMAND...: one measured run; its served bytes
# and requests are those nginx logged while it ran.
run() {
  local set=$1 sizes=$2 step=$3 tool=$4 round=$5
  shift 5
  local load timing
  load=$(cut -d' ' -f1 /proc/loadavg)
  : > "$log"
  timing=$(mktemp)
  if /usr/bin/time -o "$timing" -f '%e %M' "$@" > "$work/last.out" 2>&1; then
    local bytes requests
    bytes=$(awk '{ s += $3 } END { print s + 0 }' "$log")
    requests=$(wc -l < "$log")
    read -r wall rss < "$timing"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$set" "$sizes" "$step" "$tool" "$round" "$wall" "$rss" \
      "$bytes" "$requests" "$load" >> "$results"
    echo "  $tool $step: ${wall}s, peak RSS $((rss / 1024)) MiB, $bytes bytes in $requests requests (load $load)"
  else
    echo "  $tool $step failed:"; tail -3 "$work/last.out"
  fi
  rm -f "$timing"
}

# bench SET SIZES V1 V2 BASE: every step of both tools, ROUNDS times.
bench() {
  local set=$1 sizes=$2 v1=$3 v2=$4 base=$5
  local store=$base/store-$set-${sizes//:/-} url
  url=127.0.0.1:$port/$(basename "$store")
  ln -sfn "$store" "$serve/$(basename "$store")"
  for round in $(seq 1 "$rounds"); do
    echo "== $set, chunk sizes $sizes, round $round"
    rm -rf "$store" "$base/root" "$base/out" "$base/seed"
    mkdir -p "$store"
    # This project.
    run "$set" "$sizes" publish tolvar "$round" \
      "$driver" publish "$v1" "$store" 1.0.0 1 "$base/release1.json" "$sizes" "$threshold"
    "$driver" publish "$v2" "$store" 2.0.0 2 "$base/release2.json" "$sizes" "$threshold" >/dev/null
    run "$set" "$sizes" install tolvar "$round" "$driver" update "$base/root" "$url" "$base/release1.json"
    run "$set" "$sizes" update tolvar "$round" "$driver" update "$base/root" "$url" "$base/release2.json"
    [ "$round" = 1 ] && { diff -r "$v2" "$base/root/app" >/dev/null && echo "  installed tree equals v2" || echo "  INSTALLED TREE DIFFERS FROM v2"; }
    rm -rf "$base/root"
    if [ -n "$baseline" ]; then
      rm -rf "$store-baseline"
      mkdir -p "$store-baseline"
      run "$set" "$sizes" publish baseline "$round" \
        "$baseline" publish "$v1" "$store-baseline" 1.0.0 1 "$base/release1-baseline.json" "$sizes" "$threshold"
      rm -rf "$store-baseline"
    fi
    # casync.
    run "$set" "$sizes" publish casync "$round" \
      casync make --store="$store/castore" --chunk-size="$sizes" "$store/v1.caidx" "$v1"
    casync make --store="$store/castore" --chunk-size="$sizes" "$store/v2.caidx" "$v2" >/dev/null
    run "$set" "$sizes" install casync-local "$round" \
      casync extract --store="$store/castore" "$store/v1.caidx" "$base/seed"
    run "$set" "$sizes" update casync-local "$round" \
      casync extract --store="$store/castore" --seed="$base/seed" "$store/v2.caidx" "$base/out"
    [ "$round" = 1 ] && { diff -r "$v2" "$base/out" >/dev/null && echo "  casync tree equals v2" || echo "  casync tree differs from v2"; }
    rm -rf "$base/out" "$base/seed"
    if [ "$round" -le "$http_rounds" ]; then
      run "$set" "$sizes" install casync "$round" \
        casync extract --store="http://$url/castore" "http://$url/v1.caidx" "$base/seed"
      run "$set" "$sizes" update casync "$round" \
        casync extract --store="http://$url/castore" --seed="$base/seed" "http://$url/v2.caidx" "$base/out"
      rm -rf "$base/out" "$base/seed"
    fi
  done
  rm -rf "$store"
}

for set in $sets; do
  case $set in
    usr)
      echo "== generating the usr tree ($small_mb MiB)"
      make_usr_tree "$work/usr-v1" "$work/usr-v2" "$small_mb"
      for sizes in $usr_sizes; do bench usr "$sizes" "$work/usr-v1" "$work/usr-v2" "$work"; done
      rm -rf "$work/usr-v1" "$work/usr-v2"
      ;;
    large)
      echo "== generating the large-file tree"
      make_large_tree "$disk/large-v1" "$disk/large-v2"
      rounds=${LARGE_ROUNDS:-$rounds} bench large "$default_sizes" "$disk/large-v1" "$disk/large-v2" "$disk"
      rm -rf "$disk/large-v1" "$disk/large-v2"
      ;;
  esac
done

echo "== medians of the rounds (ratio: this project / the peer); raw figures in $results"
python3 - "$results" <<'EOF'
import csv, statistics, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
groups = {}
for r in rows:
    groups.setdefault((r["set"], r["sizes"], r["step"]), {}).setdefault(r["tool"], []).append(r)
def med(rs, key, scale=1.0):
    return statistics.median(float(r[key]) for r in rs) / scale if rs else float("nan")
def ratio(a, b):
    return a / b if b else float("nan")
print(f"{'set':5} {'sizes':26} {'step':7} {'tool':8} {'peer':12} {'rounds':>6} | {'wall':>8} {'peer':>8} {'ratio':>6} | "
      f"{'MB':>7} {'peer':>7} {'ratio':>6} | {'req':>6} {'peer':>6} | {'RSS MiB':>7} {'peer':>6} | load")
for (s, sizes, step), tools in groups.items():
    peers = ["casync"] if step == "publish" else ["casync-local", "casync"]
    # This revision against each peer; a baseline revision against casync and as this one's peer.
    pairs = [("tolvar", peer) for peer in peers] + [("baseline", "casync"), ("tolvar", "baseline")]
    for tool, peer in pairs:
        t, c = tools.get(tool), tools.get(peer)
        if not t or not c:
            continue
        tw, cw = med(t, "wall_s"), med(c, "wall_s")
        tb, cb = med(t, "bytes", 1e6), med(c, "bytes", 1e6)
        loads = [float(r["load"]) for r in t + c]
        print(f"{s:5} {sizes:26} {step:7} {tool:8} {peer:12} {len(t):>3}/{len(c):<2} | {tw:7.2f}s {cw:7.2f}s {ratio(tw, cw):5.2f}x | "
              f"{tb:7.1f} {cb:7.1f} {ratio(tb, cb):5.2f}x | {med(t, 'requests'):6.0f} {med(c, 'requests'):6.0f} | "
              f"{med(t, 'peak_rss_kib', 1024):7.0f} {med(c, 'peak_rss_kib', 1024):6.0f} | {min(loads):.1f}-{max(loads):.1f}")
EOF
