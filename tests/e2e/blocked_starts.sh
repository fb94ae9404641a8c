#!/usr/bin/env bash
# The control module while channel starts hold their workers: 70 starts
# whose input is a UDP port nobody sends to, each probing for the whole bound
# of its two prober runs (30 s each). Meanwhile GET /capabilities and a
# /pipes/stop answer as on an idle service (median within 100 ms, none over
# 1 s, or as fast as the path no route serves at the same moment, where a
# busy machine is slower than that), and every start is still answered. Then
# more starts than the slow workers and their queue hold: the excess is
# answered 503 at once, and the probes still answer as quickly.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
enter_sandbox "$@"

# The bounds of the requests that may take long (the control module's
# README): workers, and requests that wait for one.
SLOW_WORKERS=128
SLOW_QUEUED=256
# The probes begin once this many of the starts' probers listen for their
# input: the starts have got through the media-server check, and block.
PROBING=16

install_srs
write_settings
start_service
wait_service_http
wait_port 1915 || fail "media server not up"
wait_for "$WAIT_LIMIT" grep -q "Lista de threads ativas" "$(service_log)" || fail "start-up did not finish"

starts() { /usr/bin/python3 "$HARNESS_DIR/blockedstarts.py" --port "$FLASK_PORT" "$@" 2> "$SANDBOX/starts.err"; }
# median <json> <jq list>: the middle value of the list, sorted.
median() { jq '['"$2"'] | sort | .[length / 2 | floor]' <<<"$1"; }
under() { awk -v v="$1" -v bound="$2" 'BEGIN { exit !(v != "null" && v < bound) }'; }

# The 70 starts: the slow workers take them all at once, and the last is
# answered after one round of probes and media-server checks, a minute or
# two; 360 s bound it on a loaded machine.
result=$(starts --starts 70 --udp-base 20000 --prefix blk --idle-probes 5 --probes 20 --probing $PROBING \
  --probe-timeout 10 --wait 360) || fail "the starts' tool failed: $(cat "$SANDBOX/starts.err")"
echo "$result" > "$SANDBOX/phase1.json"
[ "$(jq .sent <<<"$result")" = 70 ] || fail "not every start was sent: $result"
[ "$(jq .probing <<<"$result")" -ge $PROBING ] || fail "the starts were not probing: $result"
jq -e '.answered == 20 and .stop_status == 200 and (.stop_answer | fromjson) == {stopped: [], notFound: [99999]}' \
  <<<"$result" >/dev/null || fail "the probes beside 70 starts: $result"
beside=$(median "$result" '.probe_ms[], .stop_ms')
slowest=$(jq '[.probe_ms[], .stop_ms] | max' <<<"$result")
read -r unrouted_median unrouted_slowest < <(jq -r '"\(.unrouted_median_ms) \(.unrouted_max_ms)"' <<<"$result")
answered_quickly "$beside" "$slowest" "$unrouted_median" "$unrouted_slowest" \
  || fail "beside 70 starts the probes took $beside ms (median), $slowest ms at most (unrouted: $unrouted_median, $unrouted_slowest): $result"
pass "beside 70 blocking starts GET /capabilities and /pipes/stop answered in $beside ms (median of 21; slowest $slowest ms; unrouted beside $unrouted_median / $unrouted_slowest ms; idle $(jq .idle_median_ms <<<"$result") ms)"
jq -e '.statuses == {"200": 70} and .pending == 0' <<<"$result" >/dev/null \
  || fail "not every start was answered: $result"
pass "every start was answered, the last after $(jq .start_max_s <<<"$result") s"

# More starts than the slow workers and their queue hold, while no other
# start runs: the excess is refused at once, the probes still answer.
excess=20
held=$((SLOW_WORKERS + SLOW_QUEUED))
result=$(starts --starts $((held + excess)) --udp-base 21000 --prefix ovr --probes 5 --probing $PROBING \
  --probe-timeout 10 --wait 15) || fail "the starts' tool failed: $(cat "$SANDBOX/starts.err")"
echo "$result" > "$SANDBOX/phase2.json"
[ "$(jq .sent <<<"$result")" = $((held + excess)) ] || fail "not every start was sent: $result"
# Those held are still probing, or (on a machine slow enough that the probes
# began late) the first of them have been answered.
jq -e --argjson excess $excess --argjson held $held \
  '.statuses["503"] == $excess and .refused_json == $excess and (.statuses | del(.["503"], .["200"])) == {}
   and .pending + (.statuses["200"] // 0) == $held' <<<"$result" >/dev/null \
  || fail "past the slow workers and their queue: $result"
# At once: within 1 s, or where the machine was slower than that while the
# starts came in, twice the slowest probe of the unrouted path taken then and
# half a second; a refused start that waited for a worker would wait for a
# prober's 30 s.
burst_slowest=$(jq .burst_unrouted_max_ms <<<"$result")
under "$(jq .refused_max_ms <<<"$result")" "$(awk -v us="$burst_slowest" 'BEGIN { b = 2 * us + 500; print (b > 1000 ? b : 1000) }')" \
  || fail "a refused start waited for its 503: $result"
pass "$excess starts past $SLOW_WORKERS slow workers and $SLOW_QUEUED queued were answered 503 within $(jq .refused_max_ms <<<"$result") ms (unrouted as they came: $burst_slowest ms at most)"
read -r unrouted_median unrouted_slowest < <(jq -r '"\(.unrouted_median_ms) \(.unrouted_max_ms)"' <<<"$result")
beside=$(median "$result" '.probe_ms[], .stop_ms')
slowest=$(jq '[.probe_ms[], .stop_ms] | max' <<<"$result")
jq -e '.answered == 5 and .stop_status == 200' <<<"$result" >/dev/null \
  && answered_quickly "$beside" "$slowest" "$unrouted_median" "$unrouted_slowest" \
  || fail "the probes beside a full slow queue: $result"
pass "beside a full slow queue the probes answered within $slowest ms (median $beside ms; unrouted beside $unrouted_median / $unrouted_slowest ms)"

kill "$SERVICE_PID"
stop_srs
