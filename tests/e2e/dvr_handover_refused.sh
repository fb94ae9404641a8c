#!/usr/bin/env bash
# Hand-overs of recordings at a restart where pidfd_getfd is refused (a
# container's default seccomp profile, Yama's ptrace_scope 3, an old
# kernel): the service runs under a filter that refuses it, so it cannot end
# an earlier recorder's connection, and the recorder closes its segment at
# its next packet, the new publisher's first. Channels that are not live,
# segments of 4 s; the three cases run side by side, and in none is an
# earlier recorder killed.
# a. A relay of three recorded outputs, its relays stopped by id and the
#    channel started again: the service warns once, at its start-up, on its standard error and
#    in its log; the new recorders start within a few seconds of one another
#    (the hand-overs run side by side, not one after another); each output
#    ends with one recorder of the new session, named in the answer and the
#    entry; every segment of the earlier session, and the new session's
#    first, decode clean.
# b. A start again whose publisher fails (its input is gone): the earlier
#    recorder is not killed and runs on; a start again with the input back
#    closes it, its segments decode clean and a new recorder records.
# c. A start again whose publisher publishes later than the hand-over waits
#    (its input held): the start answers after that wait with a new recorder
#    beside the earlier one, which is not killed; it closes its segment clean
#    at the late publisher's first packet, and the new recorder records.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

# The filter itself, before anything relies on it: refused under it, for the
# program it runs and for what that one starts (1; 0 is allowed, anything
# else a filter that could not be loaded).
refused=0
"$REFUSE_GETFD" sh -c "exec '$REFUSE_GETFD' --check" 2>/dev/null || refused=$?
[ "$refused" = 1 ] || fail "pidfd_getfd under $REFUSE_GETFD: the check exits $refused, not 1 (refused)"
pass "pidfd_getfd is refused under the filter, also to a child of the program it runs"

install_srs
write_settings DVRsegment=4
start_service_refusing_getfd
wait_service_http
wait_port 1915 || fail "media server not up"
grep -q '^Seccomp:[[:space:]]*2' "/proc/$SERVICE_PID/status" || fail "the service runs without the filter"

WARNING="pidfd_getfd was refused"
warned_in_stderr() { grep -cF -- "$WARNING" "$SERVICE_DIR/service.stderr" || true; }
warned_in_log() { bare_lines | grep -cF -- "$WARNING" || true; }
warned() { [ "$(warned_in_stderr)" -ge 1 ] && [ "$(warned_in_log)" -ge 1 ]; }
# Said at start-up, before any channel exists: an operator learns it before
# a restart costs anything.
wait_for "$WAIT_LIMIT" grep -q "Lista de threads ativas" "$(service_log)" || fail "start-up did not finish"
warned || fail "the service did not say at start-up that $WARNING"
pass "the service said at start-up that $WARNING"

runs() { ! all_ended "$1"; }
up_to() { segments "$1" "$3" | awk -v t="$2" '$0 <= t'; }
# sessions_clean <uid> <mark> [output]: the earlier session's segments (up to
# mark, the one it had open) and the new session's first, closed, decode
# clean (the later ones are recorded as at any time); CHECKED counts them.
sessions_clean() {
  local earlier
  earlier=$(up_to "$1" "$2" "${3:-main}")
  check_clean "$1" "${3:-main}" aac,h264 $earlier "$(segments_after "$1" "$2" "${3:-main}" | head -1)"
  CHECKED=$(($(wc -w <<<"$earlier") + 1))
}
killed_in_log() { grep -qF "PID $1 did not close its segment in time" "$(service_log)"; }
# recorded_session <uid> <earlier> <mark> [output]: the earlier recorder has
# ended and one recorder, another, records a segment after mark and has
# closed it (it has begun the next).
recorded_session() {
  local rec
  all_ended "$2" || return 1
  rec=$(live_recorders "$1" "${4:-main}")
  [ -n "$rec" ] && [ "$(wc -w <<<"$rec")" = 1 ] && [ "$(segments_after "$1" "$3" "${4:-main}" | wc -l)" -ge 2 ]
}
# parked <uid> <settings>: the channel started and recording, its one relay
# then stopped by id; EARLIER holds its recorder, which stays, RELAY the
# relay, and MARK the newest segment a little later.
parked() {
  start_ok "$2"
  RELAY=$(jq '.pidList[-1]' <<<"$API_BODY")
  EARLIER=$(jq '.dvrPids[-1]' <<<"$API_BODY")
  wait_for "$WAIT_LIMIT" recording "$1" main || fail "$1 records nothing"
  sleep 4
  stop_pids "$RELAY"
  [ "$(live_recorders "$1")" = "$EARLIER" ] || fail "$1: the recorders '$(live_recorders "$1")' once its relay ended"
  sleep 2
  MARK=$(newest "$1" main)
}

# a. ----------------------------------------------------------------------
# Its input has a key frame every 3 s, and a relay publishes at the first
# one it sees: the relays of a start, begun together, publish at the same
# one (or, begun across one, a key frame apart), while a hand-over that
# waited for the one before it would begin its relay after that key frame
# and publish at the next: the last of three at least two key frames after
# the first. The new recorders start as their outputs publish.
OUTPUTS=(hd sd ld)
GOP_SECONDS=3
SPREAD_BOUND=4.5
three_outputs() {
  local uid=three1 settings relays answer new_relays name i rec earlier=() marks=() recorders=() began
  local times=() spread first_spread text took0=$SECONDS checked=0
  send_ts_udp 239.1.1.3 5003 1 $((GOP_SECONDS * 25))
  settings=$(relay_of $uid udp://239.1.1.3:5003 "${OUTPUTS[@]}")
  start_ok "$settings"
  relays=$(jq -c .pidList <<<"$API_BODY")
  [ "$(jq length <<<"$relays")" = 3 ] || fail "$uid: the first start answered $API_BODY"
  first_recorders $uid
  earlier=("${EARLIER[@]}")
  for rec in "${earlier[@]}"; do
    grep -q '^Seccomp:[[:space:]]*2' "/proc/$rec/status" || fail "$uid: the recorder $rec runs without the filter"
  done
  first_spread=$(for rec in "${earlier[@]}"; do started_at "$rec"; echo; done | sort -g | awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%.2f", b - a }')
  sleep 8
  stop_relays $uid "$relays"
  sleep 3
  for name in "${OUTPUTS[@]}"; do marks+=("$(newest $uid $name)"); done

  began=$(uptime_now)
  start_ok "$settings"
  answer=$API_BODY
  new_relays=$(jq -c --argjson old "$relays" '.pidList - $old' <<<"$answer")
  [ "$(jq length <<<"$new_relays")" = 3 ] || fail "$uid: the restart answered $answer"

  # Once, however many recorders it could not reach (three here, and the
  # other cases' beside them).
  wait_for "$WAIT_LIMIT" warned && [ "$(warned_in_stderr)" = 1 ] && [ "$(warned_in_log)" = 1 ] \
    || flaw "the warning stands $(warned_in_stderr) times on stderr and $(warned_in_log) in the log: $(grep -F "$WARNING" "$SERVICE_DIR/service.stderr" | head -3)"

  new_session_recorders $uid "$answer" "${earlier[@]}"
  recorders=("${NEW_RECORDERS[@]}")
  for i in "${!OUTPUTS[@]}"; do
    ! killed_in_log "${earlier[$i]}" || flaw "$uid/${OUTPUTS[$i]}: the earlier recorder ${earlier[$i]} was killed"
    times+=("$(awk -v a="$began" -v b="$(started_at "${recorders[$i]}")" 'BEGIN { printf "%.2f", b - a }')")
  done
  text=$(for i in "${!OUTPUTS[@]}"; do echo "${OUTPUTS[$i]} ${times[$i]} s"; done | paste -sd, - | sed 's/,/, /g')
  spread=$(printf '%s\n' "${times[@]}" | sort -g | awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%.2f", b - a }')
  below "$spread" "$SPREAD_BOUND" \
    || flaw "$uid: the new recorders started at $text after the request, $spread s apart (bound $SPREAD_BOUND s; at the first start $first_spread s apart): the hand-overs ran one after another"

  for i in "${!OUTPUTS[@]}"; do
    name=${OUTPUTS[$i]}
    wait_for "$WAIT_LIMIT" recorded_session $uid "${earlier[$i]}" "${marks[$i]}" $name \
      || fail "$uid/$name: the new recorder ${recorders[$i]} closed no segment: $(segments_after $uid "${marks[$i]}" $name | wc -l) after ${marks[$i]}"
    [ "$(live_recorders $uid $name)" = "${recorders[$i]}" ] \
      || fail "$uid/$name: the recorders '$(live_recorders $uid $name)', was ${recorders[$i]}"
    sessions_clean $uid "${marks[$i]}" $name
    checked=$((checked + CHECKED))
  done
  kill_pids "$SENDER_PID"
  echo "$uid: the new recorders ${recorders[*]} started at $text after the request, $spread s apart (bound $SPREAD_BOUND s; at the first start $first_spread s apart)"
  flawless
  pass "$uid: warned once; the new recorders started $spread s apart, one each, named; $checked segments clean ($((SECONDS - took0)) s)"
}

# b. ----------------------------------------------------------------------
# An address where nothing listens: the prober and the relay fail at once.
DEAD_INPUT=http://127.0.0.1:9/gone.ts
failed_publisher() {
  local uid=failed1 settings earlier mark relay rec took0=$SECONDS
  settings=$(relay_of $uid udp://239.1.1.1:5000 main)
  parked $uid "$settings"
  earlier=$EARLIER mark=$MARK
  start_channel "$(relay_of $uid $DEAD_INPUT main)" 1 packetizing
  [ "$API_STATUS" = 200 ] || fail "$uid: the start with a dead input answered $API_STATUS: $API_BODY"
  relay=$(jq --argjson old "$RELAY" '.pidList - [$old] | .[-1] // empty' <<<"$API_BODY")
  [ -n "$relay" ] || fail "$uid: the start with a dead input started no relay: $API_BODY"
  wait_for "$WAIT_LIMIT" all_ended "$relay" || fail "$uid: the relay $relay of a dead input runs on"
  # Past the grace a stopped recorder would get: nothing ends this one.
  sleep 8
  runs "$earlier" || fail "$uid: the earlier recorder $earlier ended after a start whose publisher failed"
  ! killed_in_log "$earlier" || fail "$uid: the earlier recorder $earlier was killed"
  pass "$uid: the relay $relay of $DEAD_INPUT ended; the earlier recorder $earlier runs on 8 s later"

  start_ok "$settings"
  wait_for "$WAIT_LIMIT" recorded_session $uid "$earlier" "$mark" \
    || fail "$uid: the earlier recorder $earlier $(runs "$earlier" && echo "still runs" || echo ended), the recorders '$(live_recorders $uid)', $(segments_after $uid "$mark" | wc -l) segments after $mark"
  ! killed_in_log "$earlier" || fail "$uid: the earlier recorder $earlier was killed at the start again"
  rec=$(live_recorders $uid)
  in_dvrpids $uid "$rec" || fail "$uid: dvrPids $(channel_field $uid .dvrPids) lack $rec"
  sessions_clean $uid "$mark"
  pass "$uid: started again with its input: $earlier closed, $rec records; $CHECKED segments clean ($((SECONDS - took0)) s)"
}

# c. ----------------------------------------------------------------------
# hold_at_relay <sender>: kills the sender as soon as the channel's relay
# runs (the start has probed the input by then). It looks far more often
# than wait_for: a relay publishes only once it has read a key frame and the
# headers of both streams, far more than it could read in the hundredths of
# a second it needs to load ffmpeg and join the group.
hold_at_relay() {
  local end=$((SECONDS + WAIT_LIMIT))
  until pgrep -f '^ffmpeg -i udp://239\.1\.1\.5:5005' >/dev/null; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.02
  done
  { kill -KILL "$1" && wait "$1"; } 2>/dev/null || true
}
late_publisher() {
  local uid=late1 settings earlier mark starting answer relay rec beside_it took released closed_in took0=$SECONDS
  send_ts_udp 239.1.1.5 5005 1
  local sender=$SENDER_PID
  settings=$(relay_of $uid udp://239.1.1.5:5005 main)
  parked $uid "$settings"
  earlier=$EARLIER mark=$MARK
  (start_ok "$settings"; echo "$API_BODY") > "$SANDBOX/late.answer" &
  starting=$!
  hold_at_relay "$sender" || fail "$uid: the start began no relay"
  # The hand-over waits 20 s for the publisher's first packet: the start
  # answers while the input is still held.
  wait_for "$WAIT_LIMIT" all_ended "$starting" || fail "$uid: the start did not answer while its publisher was held"
  wait "$starting" || fail "$uid: the start while its input was held: $(cat "$SANDBOX/late.answer")"
  answer=$(cat "$SANDBOX/late.answer")
  relay=$(jq --argjson old "$RELAY" '.pidList - [$old] | .[-1] // empty' <<<"$answer")
  [ -n "$relay" ] && runs "$relay" || fail "$uid: no relay waits for the held input: $answer"
  took=$(awk -v a="$(started_at "$relay")" -v b="$(uptime_now)" 'BEGIN { printf "%.2f", b - a }')
  below 15 "$took" && below "$took" 35 \
    || flaw "$uid: the start answered $took s after its relay started, not after the hand-over's 20 s"
  runs "$earlier" || fail "$uid: the earlier recorder $earlier ended before the late publisher's first packet"
  beside_it=$(live_recorders $uid | tr ' ' '\n' | grep -vx "$earlier" || true)
  [ "$(wc -w <<<"$beside_it")" = 1 ] || flaw "$uid: beside the earlier recorder $earlier the recorders '$beside_it' at the answer"
  [ -z "$beside_it" ] || jq -e --argjson r "${beside_it%% *}" '.dvrPids | index($r)' <<<"$answer" >/dev/null \
    || flaw "$uid: the answer names no recorder beside $earlier: $answer"

  # A sender of its own, begun anew: one held with SIGSTOP would send what it
  # owes in a burst once released.
  send_ts_udp 239.1.1.5 5005 1
  sender=$SENDER_PID
  released=$(now)
  wait_for "$WAIT_LIMIT" all_ended "$earlier" || fail "$uid: the earlier recorder $earlier runs on once its input came back"
  closed_in=$(since "$released")
  wait_for "$WAIT_LIMIT" recorded_session $uid "$earlier" "$mark" \
    || fail "$uid: the earlier recorder $earlier $(runs "$earlier" && echo "still runs" || echo ended), the recorders '$(live_recorders $uid)', $(segments_after $uid "$mark" | wc -l) segments after $mark"
  ! killed_in_log "$earlier" || flaw "$uid: the earlier recorder $earlier was killed"
  rec=$(live_recorders $uid)
  [ -z "$beside_it" ] || [ "$rec" = "$beside_it" ] || flaw "$uid: $rec records the late session, not $beside_it started at the answer"
  in_dvrpids $uid "$rec" || fail "$uid: dvrPids $(channel_field $uid .dvrPids) lack $rec"
  sessions_clean $uid "$mark"
  kill_pids "$sender"
  flawless
  pass "$uid: answered $took s after its held relay started, $rec beside $earlier; $earlier closed $closed_in s after the input came back; $CHECKED segments clean ($((SECONDS - took0)) s)"
}

send_ts_udp 239.1.1.1 5000 1
sender=$SENDER_PID
beside three_outputs
beside failed_publisher
beside late_publisher
join_beside "a case failed"
[ "$(warned_in_stderr)" = 1 ] && [ "$(warned_in_log)" = 1 ] \
  || fail "after every case the warning stands $(warned_in_stderr) times on stderr and $(warned_in_log) in the log"
pass "the service warned once that $WARNING, on its standard error and in its log"

kill_pids "$sender"
kill "$SERVICE_PID"
stop_srs
