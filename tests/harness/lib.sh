# The one harness of the end-to-end tests. Source it first thing:
#   source "$(dirname "$0")/../harness/lib.sh"; enter_sandbox "$@"
# enter_sandbox re-runs the calling script inside its own network, mount and
# pid namespaces (as root), with lo up and multicast routed over it. When the
# script ends, every process it started ends with it (the namespace's first
# process is the script itself).

HARNESS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SOURCE_DIR=${VUMDAK_SOURCE_DIR:-$(cd "$HARNESS_DIR/../.." && pwd)}
MODULE_DIR=${VUMDAK_MODULE_DIR:-$SOURCE_DIR/build/modules}
SERVICE_DIR=/usr/local/vum-dak
SETTINGS_DIR=/usr/local/etc/vum
HTTP_PORT=${HTTP_PORT:-8080}
FLASK_PORT=${FLASK_PORT:-5000}

enter_sandbox() {
  if [ -z "${VUMDAK_IN_SANDBOX:-}" ]; then
    [ "$(id -u)" = 0 ] || { echo "end-to-end tests need root (namespaces)" >&2; exit 1; }
    mkdir -p "$SERVICE_DIR" "$SETTINGS_DIR"
    exec unshare --net --mount --pid --fork --mount-proc --propagation private \
      env VUMDAK_IN_SANDBOX=1 bash "$0" "$@"
  fi
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo 2>/dev/null || true
  SANDBOX=$(mktemp -d /tmp/vumdak-e2e-XXXXXX)
  mkdir -p "$SANDBOX/etc" "$SANDBOX/work" "$SANDBOX/logs"
  mount --bind "$SANDBOX/etc" "$SETTINGS_DIR"
  mount --bind "$SANDBOX/work" "$SERVICE_DIR"
  trap sandbox_cleanup EXIT
  export PATH="$SOURCE_DIR/tools/fake:$PATH"
}

sandbox_cleanup() {
  local rc=$?
  if [ $rc -ne 0 ] && [ -n "${SANDBOX:-}" ]; then
    echo "---- service log ($SANDBOX/logs) ----" >&2
    cat "$SANDBOX"/logs/*.log 2>/dev/null | tail -80 >&2
    echo "---- service stderr ----" >&2
    tail -40 "$SANDBOX/work/service.stderr" 2>/dev/null >&2
  fi
  [ -n "${KEEP_SANDBOX:-}" ] || rm -rf "$SANDBOX"
  exit $rc
}

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

# WAIT_LIMIT: the bound, in seconds, of every wait on what a child program
# does (a port open, a file written, a line logged, a stream published, a
# process gone). A loaded or small machine takes many times what an idle one
# takes to start ffmpeg or the media server, and a wait ends as soon as its
# condition holds, so the bound costs nothing when things go well.
WAIT_LIMIT=${WAIT_LIMIT:-120}
# PROBE_LIMIT: the bound of one ffprobe run on a live stream; a live input
# needs its analysis time in real time besides the program's start.
PROBE_LIMIT=${PROBE_LIMIT:-30}

# wait_for <seconds> <command…>: retries the command every 0.2 s.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}

# wait_output <expected> <command…>: retries the command until its standard
# output is the expected text, at most WAIT_LIMIT seconds; WAITED holds what it
# printed last, for the failure message.
wait_output() {
  local want=$1; shift
  local end=$((SECONDS + WAIT_LIMIT))
  until WAITED=$("$@" 2>/dev/null); [ "$WAITED" = "$want" ]; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.5
  done
}

# answered_quickly <median> <slowest> <unrouted median> <unrouted slowest>
# (ms): probes of a quick route took no more than on an idle service,
# within 100 ms (median) and 1 s. Where the machine itself is slower than
# that (a heavily loaded one), they are judged against the probes of a path
# no route serves, taken between them: the server answers those without a
# worker, so they cost what the machine and the server's reading thread cost
# at that moment. A quick route's probe also waits for its worker to be
# woken (or started) beside a hundred busy threads, which a load of 150
# makes cost a few times what the reading thread's answer costs: four times
# theirs and a little more. A quick route held behind a worker that waits (a
# prober's 30 s, a recorder's grace of 5 s) stands far above that.
answered_quickly() {
  awk -v m="$1" -v s="$2" -v um="$3" -v us="$4" 'BEGIN {
    if (m == "null" || s == "null" || um == "null" || us == "null") exit 1
    mb = 100; if (4 * um + 200 > mb) mb = 4 * um + 200
    sb = 1000; if (4 * us + 500 > sb) sb = 4 * us + 500
    exit !(m < mb && s < sb) }'
}

# beside <command…>: runs the command in a subshell in the background, what
# it prints kept aside; wait_beside: waits for every command started so,
# prints what each printed in the order they were started, and fails when
# one of them failed; join_beside <what>: the same, failing the test with
# <what>.
BESIDE=()
beside() {
  ("$@") > "$SANDBOX/beside.${#BESIDE[@]}" 2>&1 &
  BESIDE+=("$!")
}
wait_beside() {
  local i failed=0
  for i in "${!BESIDE[@]}"; do
    wait "${BESIDE[$i]}" || failed=1
    cat "$SANDBOX/beside.$i"
  done
  BESIDE=()
  [ $failed = 0 ]
}
join_beside() { wait_beside || fail "$1"; }

# port_open <port>: something accepts TCP connections on 127.0.0.1:<port>.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_closed() { ! port_open "$1"; }
# wait_port <port>: until it is open.
wait_port() { wait_for "$WAIT_LIMIT" port_open "$1"; }

# probe <ffprobe arguments…>: one bounded ffprobe run, errors only.
probe() { timeout "$PROBE_LIMIT" ffprobe -v error "$@" 2>/dev/null; }

# write_settings [key=json ...]: the two settings files, with defaults that
# a test may override (values are JSON).
write_settings() {
  local -A main=(
    [sizeLog]=10000000 [pathLog]="\"$SANDBOX/logs/\"" [typeTranscoder]='"CPU"' [localAddr]='"127.0.0.1"'
    [flaskPORT]=$FLASK_PORT [srsRTMP]=1915 [srsHTTP]=$HTTP_PORT [pathSRS]="\"$SANDBOX/srs\""
    [timeBitrate]=10 [timeJoin]=1 [channelsPerUnit]=4)
  local -A dvr=(
    [DVRsegment]=2 [diskFreeLimit]=1 [diskUsageDVR]=100000 [timeSleep]=60 [backupLocal]=true
    [backupExterno]=false [typeExterno]='["ftp"]'
    [ftp]='{"hostname": "127.0.0.1", "username": "u", "password": "secret-ftp", "remotePath": "/"}'
    [sftp]='{"hostname": "127.0.0.1", "username": "u", "password": "secret-sftp", "remotePath": "/"}')
  local kv k v
  for kv in "$@"; do
    k=${kv%%=*}; v=${kv#*=}
    if [ -n "${dvr[$k]+x}" ]; then dvr[$k]=$v; else main[$k]=$v; fi
  done
  local order_main=(sizeLog pathLog typeTranscoder localAddr flaskPORT srsRTMP srsHTTP pathSRS timeBitrate timeJoin channelsPerUnit)
  local order_dvr=(DVRsegment diskFreeLimit diskUsageDVR timeSleep backupLocal backupExterno typeExterno ftp sftp)
  write_json "$SETTINGS_DIR/dak.json" main "${order_main[@]}"
  write_json "$SETTINGS_DIR/dvr.json" dvr "${order_dvr[@]}"
}

# write_json <file> <assoc name> <keys…>: keys whose value is DELETE are left out.
write_json() {
  local file=$1; local -n map=$2; shift 2
  local first=1 k
  { echo "{"
    for k in "$@"; do
      [ "${map[$k]}" = DELETE ] && continue
      [ $first = 1 ] || echo ","
      first=0
      printf '  "%s": %s' "$k" "${map[$k]}"
    done
    echo; echo "}"; } > "$file"
}

# install_srs [uid…]: the media-server stand-in at $SANDBOX/srs, its HTTP side
# on $HTTP_PORT. It serves every channel uid; uids given here are not needed.
install_srs() {
  bash "$SOURCE_DIR/tools/srs-standin/make-install.sh" "$SANDBOX/srs" "$HTTP_PORT" "$@"
}
start_srs() {
  (cd "$SANDBOX/srs" && objs/srs -c conf/server.conf) || fail "media-server stand-in did not start"
  wait_port 1915 || fail "media server not listening on 1915"
}
# stop_srs: stopping the stand-in's HTTP nginx stops the whole stand-in (its
# RTMP front and the channels' servers).
stop_srs() {
  [ -f "$SANDBOX/srs/logs/nginx.pid" ] && kill "$(cat "$SANDBOX/srs/logs/nginx.pid")" 2>/dev/null
  wait_for "$WAIT_LIMIT" port_closed 1915 || true
}

# start_service: the real service binary, in its working directory.
start_service() {
  mkdir -p "$SERVICE_DIR/srs"
  (cd "$SERVICE_DIR" && exec "$MODULE_DIR/vum-dak" > "$SERVICE_DIR/service.stdout" 2> "$SERVICE_DIR/service.stderr") &
  SERVICE_PID=$!
}
# The sockets the service holds open (its connections and listening sockets).
service_sockets() { find "/proc/$SERVICE_PID/fd" -lname 'socket:*' 2>/dev/null | wc -l; }
# wait_service_http [seconds]: until the control module answers.
wait_service_http() {
  wait_for "${1:-$WAIT_LIMIT}" curl -sf "http://127.0.0.1:$FLASK_PORT/capabilities" || fail "control module did not answer"
}

# The service's log file (there is one per start).
service_log() { ls -1 "$SANDBOX"/logs/*.log 2>/dev/null | head -1; }
# The bare lines of the log (every message stands twice: bare, then layout).
bare_lines() { awk 'NR % 2 == 1' "$(service_log)"; }

# api <method> <path> [json body]: sets API_STATUS (the HTTP code) and
# API_BODY (the reply); call it directly, not in $(...).
api() {
  local method=$1 path=$2 body=${3:-} out
  local args=(-s -w '\n%{http_code}' -X "$method" --max-time "${API_TIMEOUT:-120}")
  [ -n "$body" ] && args+=(-H 'Content-Type: application/json' --data "$body")
  out=$(curl "${args[@]}" "http://127.0.0.1:$FLASK_PORT$path") || true
  API_STATUS=${out##*$'\n'}
  API_BODY=${out%$'\n'*}
}

# Test streams ---------------------------------------------------------------

# send_ts_udp <group> <port> [service id] [GOP]: testsrc + sine as MPEG-TS
# to a multicast group on loopback (TTL 0), a key frame every GOP frames (25,
# one a second, by default), in the background, until it is killed or the
# sandbox ends (a sender of a fixed length could end before a slow machine
# has read it); sets SENDER_PID.
send_ts_udp() {
  local group=$1 port=$2 sid=${3:-1} gop=${4:-25}
  ffmpeg -hide_banner -loglevel error -re -f lavfi -i "testsrc=size=640x360:rate=25" -f lavfi -i "sine=f=440" \
    -c:v libx264 -preset ultrafast -g "$gop" -pix_fmt yuv420p -c:a aac -b:a 64k \
    -mpegts_service_id "$sid" -mpegts_pmt_start_pid 4096 -mpegts_start_pid 256 \
    -f mpegts "udp://$group:$port?localaddr=127.0.0.1&ttl=0&pkt_size=1316" &
  SENDER_PID=$!
}

# make_clip <file> <seconds>: a small H.264/AAC clip.
make_clip() {
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=640x360:rate=25" -f lavfi -i "sine=f=440" \
    -t "$2" -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k "$1"
}

# make_bench_clip <file>: the benchmarks' 10 s clip, small, so that what a
# child costs is its own, not the picture's.
make_bench_clip() {
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc=size=320x180:rate=25" -f lavfi -i "sine=f=440" \
    -t 10 -c:v libx264 -preset ultrafast -b:v 150k -g 50 -pix_fmt yuv420p -c:a aac -b:a 32k "$1"
}

# publish_rtmp <url>: testsrc + sine published as FLV, in the background,
# with a 1 s GOP, until it is killed or the sandbox ends; sets PUBLISHER_PID.
publish_rtmp() {
  ffmpeg -hide_banner -loglevel error -re -f lavfi -i "testsrc=size=640x360:rate=25" -f lavfi -i "sine=f=440" \
    -c:v libx264 -preset ultrafast -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -f flv "$1" &
  PUBLISHER_PID=$!
}

# pidfd_getfd ---------------------------------------------------------------
# The service ends a recorder's connection through pidfd_getfd where it may;
# containers with the default seccomp profile, Yama's ptrace_scope 3 and
# kernels before 5.6 refuse it. refuse-getfd (built beside the fake programs)
# runs a program under a seccomp filter that refuses it, as they do, and
# tells with --check whether this process may use it.
REFUSE_GETFD=${VUMDAK_FAKE_DIR:-$SOURCE_DIR/build/fake}/refuse-getfd

# skip <why>: the test cannot run here; ctest counts exit 77 as skipped.
skip() {
  echo "SKIP: $*"
  trap - EXIT
  [ -n "${KEEP_SANDBOX:-}" ] || rm -rf "${SANDBOX:-}"
  exit 77
}

# require_pidfd_getfd: skips a test that needs the service to take a
# recorder's connection, where pidfd_getfd is refused to it.
require_pidfd_getfd() {
  [ -x "$REFUSE_GETFD" ] || fail "no $REFUSE_GETFD: build the tests first"
  local why
  why=$("$REFUSE_GETFD" --check 2>&1) \
    || skip "this test needs pidfd_getfd, which is refused here (${why:-no reason given})"
}

# start_service_refusing_getfd: start_service with pidfd_getfd refused to the
# service and every child it starts.
start_service_refusing_getfd() {
  [ -x "$REFUSE_GETFD" ] || fail "no $REFUSE_GETFD: build the tests first"
  mkdir -p "$SERVICE_DIR/srs"
  (cd "$SERVICE_DIR" && exec "$REFUSE_GETFD" "$MODULE_DIR/vum-dak" > "$SERVICE_DIR/service.stdout" \
    2> "$SERVICE_DIR/service.stderr") &
  SERVICE_PID=$!
}

# Process accounting ---------------------------------------------------------
# The kernel's own note of every process of the sandbox's pid namespace that
# has ended: its id, its parent's, its name and how it ended, written as it
# ends, however soon after its start that is (a program that notes its own
# start can be ended before it has). start_accounting turns it on, into
# $SANDBOX/accounting, and fails where the system refuses it (a container
# without CAP_SYS_PACCT, or a seccomp profile that refuses acct).
start_accounting() {
  ACCOUNTING="$SANDBOX/accounting"
  : > "$ACCOUNTING"
  /usr/bin/python3 -c 'import ctypes, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.acct(sys.argv[1].encode()) != 0:
    sys.exit("acct: " + __import__("os").strerror(ctypes.get_errno()))' "$ACCOUNTING" || { ACCOUNTING=""; return 1; }
}
# ended_children <parent pid>: "<pid> <wait status> <name>" for each ended
# child of that process that the accounting noted; the status is the exit
# code times 256, or the number of the signal that killed it.
ended_children() {
  [ -n "${ACCOUNTING:-}" ] || return 0
  /usr/bin/python3 - "$ACCOUNTING" "$1" <<'PY'
import struct, sys
data, parent = open(sys.argv[1], "rb").read(), int(sys.argv[2])
record = struct.Struct("<BBHIIIIIIf8H16s")  # struct acct_v3
for at in range(0, len(data) - record.size + 1, record.size):
    _, version, _, status, _, _, pid, ppid, _, _, *_, comm = record.unpack_from(data, at)
    if version & 0x0F == 3 and ppid == parent:
        print(pid, status, comm.rstrip(b"\0").decode(errors="replace"))
PY
}
# child_of <parent pid> <pid>: the process is, or was, a child of that one:
# its parent while it runs (or waits to be collected), else the accounting's
# note of its end (written before it can be collected).
child_of() {
  local ppid
  ppid=$(awk '{ sub(/^.*\) /, ""); print $2 }' "/proc/$2/stat" 2>/dev/null) && [ "$ppid" = "$1" ] && return 0
  ended_children "$1" | awk -v p="$2" '$1 == p { found = 1 } END { exit !found }'
}
