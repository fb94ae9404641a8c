#!/usr/bin/env bash
# Simultaneous channel starts of this service beside those of another build,
# in one run: for each count, a burst on this service and one on the other,
# one after the other, each on a fresh service and media-server stand-in in
# namespaces of their own. Prints one table: each burst's wall time, how many
# of its starts began within 1 s of the first (from the service log), what
# became of them, the load, and the ratio of the wall times. A benchmark, not
# a test: nothing fails on a figure.
#
# usage (as root, after a build of both):
#   BENCH_BASELINE=<the other build's modules folder> bash scripts/bench-burst.sh
#   BENCH_COUNTS    simultaneous starts of each burst ("50 100")
#   BENCH_ROUNDS    how many times each pair runs (1)
#   BENCH_KEEP      a folder that gets the results (JSON)
# The service of build/modules runs beside it; VUMDAK_MODULE_DIR names another.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --one ]; then
  # One burst: --one <modules folder> <count> <result file>.
  modules=$2 count=$3 out=$4
  export VUMDAK_MODULE_DIR=$modules
  source tests/harness/lib.sh
  enter_sandbox "$@"
  install_srs
  write_settings
  start_service
  wait_service_http 20
  wait_port 1915 || fail "media server not up"
  wait_for "$WAIT_LIMIT" grep -q "Lista de threads ativas" "$(service_log)" || fail "start-up did not finish"
  clip=$SANDBOX/clip.mp4
  make_bench_clip "$clip"
  /usr/bin/python3 bench/bench.py burst --port "$FLASK_PORT" --pid "$SERVICE_PID" --clip "$clip" \
    --count "$count" --log "$(service_log)" --limit 600 > "$out"
  kill "$SERVICE_PID"
  stop_srs
  exit 0
fi

[ -n "${BENCH_BASELINE:-}" ] && [ -x "$BENCH_BASELINE/vum-dak" ] \
  || { echo "BENCH_BASELINE must name the other build's modules folder (with its vum-dak)" >&2; exit 2; }
this=${VUMDAK_MODULE_DIR:-$PWD/build/modules}
counts=${BENCH_COUNTS:-50 100}
rounds=${BENCH_ROUNDS:-1}
results=${BENCH_KEEP:-$(mktemp -d /tmp/vumdak-burst-XXXXXX)}
mkdir -p "$results"

for round in $(seq "$rounds"); do
  for n in $counts; do
    for side in this baseline; do
      modules=$this; [ $side = baseline ] && modules=$BENCH_BASELINE
      echo "bench-burst: round $round, $n starts on $side" >&2
      bash "$0" --one "$modules" "$n" "$results/$side-$n-$round.json"
    done
  done
done

/usr/bin/python3 - "$results" "$this" "$BENCH_BASELINE" $counts <<'EOF'
import glob, json, os, sys

results, this, baseline, counts = sys.argv[1], sys.argv[2], sys.argv[3], [int(c) for c in sys.argv[4:]]
print("simultaneous starts: %s (this) beside %s (baseline)" % (this, baseline))
print()
print("| starts | round | service | wall | began within 1 s of the first | first to last begin | started | refused | load before, after | wall this / baseline |")
print("|---|---|---|---|---|---|---|---|---|---|")
for n in counts:
    for path in sorted(glob.glob(os.path.join(results, "this-%d-*.json" % n))):
        rnd = path.rsplit("-", 1)[1][:-5]
        pair = {}
        for side in ("this", "baseline"):
            try:
                with open(os.path.join(results, "%s-%d-%s.json" % (side, n, rnd))) as f:
                    pair[side] = json.load(f)
            except (OSError, ValueError):
                pair[side] = None
        for side, r in pair.items():
            if r is None:
                print("| %d | %s | %s | not run | | | | | | |" % (n, rnd, side))
                continue
            ratio = ""
            if side == "baseline" and pair["this"] and r["wall_s"]:
                ratio = "%.2f" % (pair["this"]["wall_s"] / r["wall_s"])
            print("| %d | %s | %s | %.1f s | %s of %d | %s s | %d | %d | %.1f, %.1f | %s |" % (
                n, rnd, side, r["wall_s"], r.get("began_within_1s", "-"), n, r.get("began_spread_s", "-"),
                r["started"], r["refused"], r["load"]["before"][0], r["load"]["after"][0], ratio))
EOF
echo "results: $results" >&2
