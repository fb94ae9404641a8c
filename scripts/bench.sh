#!/usr/bin/env bash
# What the service costs, beside what its FFmpeg children cost: the real
# service with the media-server stand-in, in namespaces of its own like the
# end-to-end tests, driven through its control module on loopback. Prints one
# table and the goals it is held against. A benchmark, not a test: nothing
# fails on a figure.
#
# usage (as root, after a build): bash scripts/bench.sh
# The service of build/modules runs; VUMDAK_MODULE_DIR names another build's.
# A quicker run, with fewer channels and cycles:
#   BENCH_NS="1 5" BENCH_BURST=10 BENCH_CYCLES=100 BENCH_IDLE=5 BENCH_WINDOW=3 BENCH_LIVE=2 bash scripts/bench.sh
#
#   BENCH_IDLE      idle window, seconds (30)
#   BENCH_NS        channel counts of the load rows ("1 20 100")
#   BENCH_WINDOW    CPU and wake-up window of a load row, seconds (10)
#   BENCH_SETTLE    wait before a window, seconds (5)
#   BENCH_OVERHEAD  timed channel starts (5)
#   BENCH_BURST     simultaneous channel starts (100)
#   BENCH_CYCLES    start-and-stop cycles (1000), BENCH_SKIP of them not counted (50)
#   BENCH_SLOW      slow connections beside the control-module probes (1000), BENCH_IDLE_CONN idle ones (1000),
#                   BENCH_PROBES probes (20); BENCH_SLOW_TOOL the slow-client tool
#                   (tests/harness/slowclients.py; without it the row is not run)
#   BENCH_BLOCKED   channel starts whose input never answers, beside BENCH_PROBES control-module
#                   probes (70; 0 leaves the row out); BENCH_BLOCKED_TOOL the tool
#                   (tests/harness/blockedstarts.py; without it the row is not run)
#   BENCH_LIVE      live channels of the bitrate monitor's timed pass (100), BENCH_LIVE_ENDED live
#                   channels whose children are stopped before it (1); 0 leaves the monitor's rows out
#
# CPU is the threads' time on CPU in nanoseconds (schedstat), so a window of a
# few seconds gives the service's few microseconds with their digits.
#   BENCH_KEEP      a folder that gets the results (JSON) and the service log
set -euo pipefail
source "$(dirname "$0")/../tests/harness/lib.sh"
enter_sandbox "$@"

IDLE=${BENCH_IDLE:-30}
NS=${BENCH_NS:-1 20 100}
WINDOW=${BENCH_WINDOW:-10}
SETTLE=${BENCH_SETTLE:-5}
OVERHEAD=${BENCH_OVERHEAD:-5}
BURST=${BENCH_BURST:-100}
CYCLES=${BENCH_CYCLES:-1000}
SKIP=${BENCH_SKIP:-50}
SLOW=${BENCH_SLOW:-1000}
IDLE_CONN=${BENCH_IDLE_CONN:-1000}
PROBES=${BENCH_PROBES:-20}
SLOW_TOOL=${BENCH_SLOW_TOOL:-$SOURCE_DIR/tests/harness/slowclients.py}
BLOCKED=${BENCH_BLOCKED:-70}
BLOCKED_TOOL=${BENCH_BLOCKED_TOOL:-$SOURCE_DIR/tests/harness/blockedstarts.py}
LIVE=${BENCH_LIVE:-100}
LIVE_ENDED=${BENCH_LIVE_ENDED:-1}
BENCH_DIR=$SOURCE_DIR/bench
RESULTS=$SANDBOX/results
mkdir -p "$RESULTS"

bench() { /usr/bin/python3 "$BENCH_DIR/bench.py" "$1" --port "$FLASK_PORT" --pid "$SERVICE_PID" --clip "$CLIP" "${@:2}"; }
note() { echo "bench: $((SECONDS - BEGAN)) s: $*" >&2; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

LOAD_BEFORE=$(load)
BEGAN=$SECONDS
install_srs
write_settings
start_service
wait_service_http 20
wait_for 15 bash -c "exec 3<>/dev/tcp/127.0.0.1/1915" || fail "media server not up"
CLIP=$SANDBOX/clip.mp4
make_bench_clip "$CLIP"

note "idle, ${IDLE} s"
sleep "$SETTLE"
bench sample --window "$IDLE" > "$RESULTS/idle.json"

note "channel-start overhead, $OVERHEAD starts"
bench overhead --count "$OVERHEAD" --log "$(service_log)" --limit 120 > "$RESULTS/overhead.json"

started=0
for n in $NS; do
  if [ "$n" -gt "$started" ]; then
    note "$n looping channels"
    bench start --prefix c --first $((started + 1)) --last "$n" --limit 600 > "$RESULTS/start$n.json"
    started=$n
  fi
  sleep "$SETTLE"
  bench sample --window "$WINDOW" --channels "$n" > "$RESULTS/n$n.json"
done
[ "$started" -gt 0 ] && bench stop --prefix c --first 1 --last "$started" > "$RESULTS/stop-c.json"

# The stand-in keeps a server of its own for every channel uid it has seen;
# a fresh one lets each phase begin with as few processes as the first
# (the service lists every process before each channel start).
# The old front stops taking connections first and only then stops the
# channels' servers (a hundred of them after the load rows); a start while it
# still runs finds it and waits in vain for it to take connections again.
stand_in_gone() { ! kill -0 "$(cat "$SANDBOX/srs/logs/router.pid" 2>/dev/null)" 2>/dev/null; }
fresh_srs() {
  stop_srs
  wait_for 300 stand_in_gone || fail "the media-server stand-in did not stop"
  start_srs
}

if [ "$BURST" -gt 0 ]; then
  note "$BURST simultaneous starts"
  fresh_srs
  bench burst --count "$BURST" --log "$(service_log)" --limit 300 > "$RESULTS/burst.json"
  bench stop --prefix s --first 1 --last "$BURST" > "$RESULTS/stop-s.json"
fi

if [ "$CYCLES" -gt 0 ]; then
  note "$CYCLES start-and-stop cycles"
  fresh_srs
  bench cycles --count "$CYCLES" --skip "$SKIP" --limit 600 > "$RESULTS/cycles.json"
fi

if [ "$SLOW" -gt 0 ] || [ "$IDLE_CONN" -gt 0 ]; then
  note "$PROBES probes beside $SLOW slow and $IDLE_CONN idle connections"
  bench slow --tool "$SLOW_TOOL" --slow "$SLOW" --idle "$IDLE_CONN" --probes "$PROBES" --limit 600 > "$RESULTS/slow.json"
fi

# The starts hold their workers for two probes of 30 s each, the queued ones
# for as long again after them; the bound leaves room for a service that
# queues the probes behind them too.
if [ "$BLOCKED" -gt 0 ]; then
  note "$PROBES probes beside $BLOCKED blocking channel starts"
  bench blocked --tool "$BLOCKED_TOOL" --starts "$BLOCKED" --probes "$PROBES" --limit 900 > "$RESULTS/blocked.json"
fi

# Last, since a live channel stays in the registry and is probed on every
# pass for the rest of the service's life, its children running or not.
if [ "$LIVE" -gt 0 ]; then
  # The service's CPU and wake-ups over the pass are those of the live load:
  # the monitor probes one output after the other all through it.
  note "bitrate monitor: $LIVE live channels and $LIVE_ENDED whose children have ended, one full pass"
  fresh_srs
  # Bound: a pass already under way and the one timed, each probe at its
  # 30-second limit, plus the starts.
  outputs=$((2 * (LIVE + LIVE_ENDED)))
  bench monitor --count "$LIVE" --ended "$LIVE_ENDED" --log "$(service_log)" \
    --limit $((2 * (30 * outputs + 60) + 300)) > "$RESULTS/monitor.json"
fi

LOAD_AFTER=$(load)
echo
echo "vum-dak benchmark, $(date '+%Y-%m-%d %H:%M')"
echo "machine: $(nproc) cores, $(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)," \
  "kernel $(uname -r), $(ffmpeg -version | head -1 | cut -d' ' -f1-3)"
echo "load average (1, 5, 15 min): $LOAD_BEFORE at the start, $LOAD_AFTER at the end; run took $((SECONDS - BEGAN)) s"
echo
results=()
for f in "$RESULTS"/{idle,n*,start*,overhead,burst,cycles,slow,blocked,monitor}.json; do
  if [ -f "$f" ]; then results+=("$f"); fi
done
/usr/bin/python3 "$BENCH_DIR/bench.py" table "${results[@]}"

if [ -n "${BENCH_KEEP:-}" ]; then
  mkdir -p "$BENCH_KEEP"
  cp "$RESULTS"/*.json "$BENCH_KEEP"/
  cp "$SANDBOX"/logs/*.log* "$BENCH_KEEP"/
fi
kill "$SERVICE_PID"
stop_srs
