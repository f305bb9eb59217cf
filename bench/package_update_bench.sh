#!/usr/bin/env bash
# Delta update of a generated tree of about 1 GiB over a loopback nginx, next
# to the same change made with casync (the peer's figure):
#   1. release 1: a few large files and a few hundred small ones; install it;
#   2. release 2: a few bytes changed in several large files, one file added,
#      one removed; update to it;
#   3. report the bytes nginx served for the update (its access log) next to
#      the stored size of what release 2 adds, the update's wall time and
#      peak RSS; then casync make of both trees into a store served by the same
#      nginx and casync extract --seed of release 2 over release 1, with its
#      bytes fetched and time.
# Usage: bench/package_update_bench.sh [BUILD_DIR] (default build/release; the
# driver target package_update_bench must be built). Needs nginx and casync
# (installed with apt-get when missing). Everything lives in a temporary folder.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/release}
driver=$build/bench/package_update_bench
[ -x "$driver" ] || driver=$build/package_update_bench
[ -x "$driver" ] || { echo "build the package_update_bench target first" >&2; exit 2; }
command -v casync >/dev/null || sudo apt-get install -y casync
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || sudo apt-get install -y nginx
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers may run as another user
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Chunk sizes of the engine's chunker (bytes), also given to casync.
min=$((5 << 20)) avg=$((10 << 20)) max=$((20 << 20))

echo "== generating release 1 (about 1 GiB)"
v1=$work/v1
mkdir -p "$v1/large" "$v1/small"
for i in 1 2 3 4; do head -c $((160 << 20)) /dev/urandom > "$v1/large/blob$i.bin"; done
for i in $(seq 1 300); do
  mkdir -p "$v1/small/d$((i % 10))"
  head -c $(( (1 << 20) + i * 1000 )) /dev/urandom > "$v1/small/d$((i % 10))/f$i.dat"
done
du -sh "$v1"

echo "== release 2: scattered edits, one file added, one removed"
v2=$work/v2
cp -a "$v1" "$v2"
for i in 1 2 3; do
  printf 'edit%d' "$i" | dd of="$v2/large/blob$i.bin" bs=1 seek=$(( (i * 37 + 11) << 20 )) conv=notrunc status=none
done
printf 'small edit' | dd of="$v2/small/d1/f1.dat" bs=1 seek=1000 conv=notrunc status=none
head -c $((3 << 20)) /dev/urandom > "$v2/small/added.dat"
rm "$v2/small/d2/f2.dat"

content=$work/content
"$driver" publish "$v1" "$content" 1.0.0 1 "$work/release1.json"
"$driver" publish "$v2" "$content" 2.0.0 2 "$work/release2.json"

echo "== nginx on loopback"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 1;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 256; }
http {
  log_format bytes '\$request_uri \$status \$body_bytes_sent';
  access_log $work/nginx/logs/access.log bytes;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$port;
    root $content;
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
sleep 1
served() { awk '{ s += $3 } END { print s + 0 }' "$work/nginx/logs/access.log"; }
requests() { wc -l < "$work/nginx/logs/access.log"; }

echo "== install release 1"
"$driver" update "$work/root" "127.0.0.1:$port" "$work/release1.json"
: > "$work/nginx/logs/access.log"

echo "== update to release 2 (tolvar)"
/usr/bin/time -f 'time_wall_s=%e time_peak_rss_kib=%M' "$driver" update "$work/root" "127.0.0.1:$port" "$work/release2.json"
echo "served_bytes=$(served) requests=$(requests)"
"$driver" new-bytes "$content" "$work/release1.json" "$work/release2.json"
diff -r "$v2" "$work/root/app" >/dev/null && echo "installed tree equals release 2"

# casync at our chunk sizes first; its HTTP helper refuses chunks above its
# own limit ("Chunk too large"), so it is also run at smaller sizes.
for sizes in ${CASYNC_SIZES:-$min:$avg:$max $((2 << 20)):$((4 << 20)):$((8 << 20)) 16384:65536:262144}; do
  echo "== casync, chunk sizes $sizes"
  rm -rf "$content/castore" "$work/out" "$work/seed"
  casync make --store="$content/castore" --chunk-size="$sizes" "$work/v1.caidx" "$v1" >/dev/null
  casync make --store="$content/castore" --chunk-size="$sizes" "$work/v2.caidx" "$v2" >/dev/null
  cp -a "$v1" "$work/seed"
  : > "$work/nginx/logs/access.log"
  if /usr/bin/time -f 'casync_wall_s=%e casync_peak_rss_kib=%M' \
      casync extract --store="http://127.0.0.1:$port/castore" --seed="$work/seed" "$work/v2.caidx" "$work/out"; then
    echo "casync_served_bytes=$(served) casync_requests=$(requests)"
    diff -r "$v2" "$work/out" >/dev/null && echo "casync tree equals release 2"
  else
    echo "casync failed at chunk sizes $sizes"
  fi
done
