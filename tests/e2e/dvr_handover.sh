#!/usr/bin/env bash
# What becomes of the recordings when a recorded channel is started again
# after its publishers have ended while their recorders run on, idle (the
# media server sends a reader nothing once its publisher is gone): every
# output hands its recording over from the earlier recorder to one of the
# new session. Channels that are not live (no watchdog), segments of 4 s.
# 1. A relay of three recorded outputs, its relays stopped by id and the
#    channel started again 5 s later with the same body: the outputs publish
#    again within a few seconds of one another, as at the first start, and
#    the answer follows the last of them within a few seconds; once the
#    earlier recorders have closed, each output has one recorder, of the new
#    session, named in the answer and in the entry; every segment decodes
#    clean with both streams (each session ends halfway through a
#    segment); and each output's new recorder makes its first segment no
#    later after the output's first frame at the media server than the first
#    start's recorders did (within 1 s of their median). That lag is what a
#    hand-over moves; the relays' start (their probe of the live input, as
#    long as the machine's load makes it) moves both ends alike. The first
#    frame is the birth of the first HLS fragment the media server begins,
#    the segment's the birth of its file.
# 2. Whoever finds an output's recorder left from an earlier publisher
#    replaces it: two starts of the channel at once (five channels side by
#    side), four starts of one channel while its input is held, and a start
#    of a channel whose recorded output another channel relays onward. Each
#    ends with one recorder of the output, not the earlier one, named in the
#    entry, handed over once (the relays that the media server refused end
#    without a hand-over, whichever of them started first), and the segment
#    open across the restart and the new ones decode clean (each publisher
#    is stopped halfway through a segment, so that the one open across the
#    restart holds seconds of both streams).
# 3. A start that moves a recorded output (audio only) from the media server
#    to the multicast group: the earlier recorder, which will never see
#    another packet, does not hold the start for its whole hand-over wait; it
#    ends, and a recorder of the group records segments that decode clean.
# Case 1 measures start times and runs alone; the others run side by side.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"
# The times it measures are those of hand-overs that end the earlier
# recorders' connections at once, through pidfd_getfd; where that is
# refused, dvr_handover_refused.sh tests what the service does instead.
require_pidfd_getfd
require_birth_times

serve_test_stream
sender=$SENDER_PID

sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a + b }'; }

# start_aside <file> <settings> <typeRun>: the same start in the background,
# its status and answer written to the file; ASIDE holds the ids of those
# started so.
ASIDE=()
start_aside() {
  (start_channel "$2" "$(jq '.pipes | length' <<<"$2")" "$3"; echo "$API_STATUS $API_BODY") > "$1" &
  ASIDE+=("$!")
}
# join_aside: until they have all answered.
join_aside() {
  wait "${ASIDE[@]}"
  ASIDE=()
}
# 1. ----------------------------------------------------------------------
OUTPUTS=(hd sd ld)
# is_published <uid> <name> <time>: the media server has received a frame of
# the output since that time.
is_published() { [ -n "$(published_since "$@")" ]; }
is_recorded() { [ -n "$(recorded_since "$@")" ]; }
# timed_start <uid> <settings>: the packetizing start of the channel, timed
# from its request on (BEGAN): ANSWER the seconds to its answer; once every
# output is published again, PUBLISHED_AT (one per output) the moment the
# media server received its first frame, PUBLISHED the seconds from BEGAN to
# it, LAST the latest of them, SPREAD the seconds between the first output
# and the last, PUBLISHED_TEXT the outputs' times with their names.
timed_start() {
  local uid=$1 name t
  BEGAN=$(now)
  start_ok "$2" packetizing
  ANSWER=$(since "$BEGAN")
  PUBLISHED_AT=() PUBLISHED=()
  for name in "${OUTPUTS[@]}"; do
    wait_for "$WAIT_LIMIT" is_published $uid $name "$BEGAN" || fail "$uid/$name is not published within $WAIT_LIMIT s of its start"
    t=$(published_since $uid $name "$BEGAN")
    PUBLISHED_AT+=("$t")
    PUBLISHED+=("$(awk -v t="$t" -v b="$BEGAN" 'BEGIN { printf "%.2f", t - b }')")
  done
  PUBLISHED_TEXT=$(for i in "${!OUTPUTS[@]}"; do echo "${OUTPUTS[$i]} ${PUBLISHED[$i]} s"; done | paste -sd, - | sed 's/,/, /g')
  read -r SPREAD LAST < <(printf '%s\n' "${PUBLISHED[@]}" | sort -g | awk 'NR == 1 { a = $1 } { b = $1 } END { printf "%.2f %.2f\n", b - a, b }')
}
# recorded_after_publish <uid>: once each output of the session timed_start
# began has a segment begun since BEGAN, LAGS (one per output) holds the
# seconds from the output's first frame at the media server to that
# segment's making.
recorded_after_publish() {
  local uid=$1 i name t
  LAGS=()
  for i in "${!OUTPUTS[@]}"; do
    name=${OUTPUTS[$i]}
    wait_for "$WAIT_LIMIT" is_recorded $uid $name "$BEGAN" || fail "$uid/$name: no segment begun since its start: $(segments $uid $name | tr '\n' ' ')"
    t=$(recorded_since $uid $name "$BEGAN")
    LAGS+=("$(awk -v t="$t" -v p="${PUBLISHED_AT[$i]}" 'BEGIN { printf "%.2f", t - p }')")
  done
}
# all_half_through <uid>: every output's newest segment is halfway through.
all_half_through() {
  wait_for "$WAIT_LIMIT" half_through 4 $1 "${OUTPUTS[@]}" \
    || fail "$1: no moment when every output's segment was halfway through: $(for n in "${OUTPUTS[@]}"; do echo -n "$n $(newest $1 $n) "; done)"
}

three_outputs() {
  local uid=three1 settings name i relays recorders answer earlier=()
  local pub1 spread1 last1 answer1 lags1=() lags2=() new_relays new_recorders=()
  # An input of its own with a key frame five times a second: the relays
  # begin at the input's first key frame, so that where it falls changes
  # each session's start by no more than a fifth of a second.
  send_ts_udp 239.1.1.3 5003 1 5
  local sender3=$SENDER_PID
  settings=$(relay_of $uid udp://239.1.1.3:5003 "${OUTPUTS[@]}")

  timed_start $uid "$settings"
  pub1=$PUBLISHED_TEXT spread1=$SPREAD last1=$LAST answer1=$ANSWER
  relays=$(jq -c .pidList <<<"$API_BODY")
  recorders=$(jq -c '.dvrPids | sort' <<<"$API_BODY")
  [ "$(jq length <<<"$relays")" = 3 ] || fail "$uid: the first start answered $API_BODY"
  first_recorders $uid
  earlier=("${EARLIER[@]}")
  [ "$(printf '%s\n' "${earlier[@]}" | jq -sc 'sort')" = "$recorders" ] \
    || fail "$uid: the recorders ${earlier[*]} are not the answer's $recorders"
  recorded_after_publish $uid
  lags1=("${LAGS[@]}")
  # Each session ends halfway through a segment: a stop right after a cut
  # would leave a last segment of a key frame and no audio.
  sleep 12
  all_half_through $uid
  stop_relays $uid "$relays"
  sleep 5

  timed_start $uid "$settings"
  answer=$API_BODY
  new_relays=$(jq -c --argjson old "$relays" '.pidList - $old' <<<"$answer")
  [ "$(jq length <<<"$new_relays")" = 3 ] || fail "$uid: the restart answered $answer"
  # A few seconds beside the spread and the answer's lag of the first start.
  below "$SPREAD" "$(sum "$spread1" 4)" \
    || flaw "$uid: after the restart the outputs published at $PUBLISHED_TEXT, $SPREAD s apart (at the first start $pub1, $spread1 s apart)"
  local lag1 lag2
  lag1=$(awk -v a="$answer1" -v l="$last1" 'BEGIN { d = a - l; printf "%.2f", (d > 0 ? d : 0) }')
  lag2=$(awk -v a="$ANSWER" -v l="$LAST" 'BEGIN { printf "%.2f", a - l }')
  below "$lag2" "$(sum "$lag1" 3)" \
    || flaw "$uid: the restart answered after $ANSWER s, $lag2 s after its last output published (the first start $lag1 s after)"

  new_session_recorders $uid "$answer" "${earlier[@]}"
  new_recorders=("${NEW_RECORDERS[@]}")
  recorded_after_publish $uid
  lags2=("${LAGS[@]}")
  sleep 12
  for i in "${!OUTPUTS[@]}"; do
    [ "$(live_recorders $uid "${OUTPUTS[$i]}")" = "${new_recorders[$i]}" ] \
      || fail "$uid/${OUTPUTS[$i]}: the recorders '$(live_recorders $uid "${OUTPUTS[$i]}")', was ${new_recorders[$i]}"
  done
  all_half_through $uid
  stop_pids $(jq -r '.[]' <<<"$new_relays") "${new_recorders[@]}"

  local figures=""
  for i in "${!OUTPUTS[@]}"; do
    name=${OUTPUTS[$i]}
    check_clean $uid $name aac,h264 $(segments $uid $name)
    figures+=" $name ${lags1[$i]}/${lags2[$i]} s"
  done
  # What the hand-over moves: the new recorder's first segment behind the
  # output's first frame, against the first start's median over its outputs
  # (whose recorders waited for their publishers).
  local first
  first=$(printf '%s\n' "${lags1[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  for i in "${!OUTPUTS[@]}"; do
    below "${lags2[$i]}" "$(sum "$first" 1)" \
      || flaw "$uid/${OUTPUTS[$i]}: after the restart its first segment came ${lags2[$i]} s after its first frame, after the first start $first s (the median of its outputs)"
  done
  echo "$uid: first start: published $pub1, answered at $answer1 s; restart: published $PUBLISHED_TEXT, answered at $ANSWER s; first segment after the first frame (first/restart):$figures"
  kill_pids "$sender3"
  flawless
  pass "$uid: after the restart the outputs publish $SPREAD s apart (first start $spread1 s), the answer at $ANSWER s (the last output at $LAST s); one new recorder each, named; $(for n in "${OUTPUTS[@]}"; do segments $uid $n; done | wc -l) segments decode clean; first segment after the first frame (first/restart):$figures"
}

# 2. ----------------------------------------------------------------------
# stop_mid_segment <uid> <publisher>: once the output records its second
# segment or a later one and that is halfway through, the publisher stopped
# by id: the segment open across the restart, closed by the hand-over, then
# holds seconds of both streams (a stop right after a cut would leave it a
# key frame and no audio).
stop_mid_segment() {
  wait_for "$WAIT_LIMIT" half_through_later 4 "$1" main \
    || fail "$1: no segment after its first came halfway through: $(segments "$1" main | tr '\n' ' ')"
  stop_pids "$2"
}
# parked <uid> <settings> <typeRun>: the channel started and recording, its
# publisher then stopped by id halfway through a segment (see
# stop_mid_segment). EARLIER holds the recorder, which stays; STARTED_IN the
# seconds the start took.
parked() {
  local relay began
  began=$(now)
  start_ok "$2" "$3"
  STARTED_IN=$(since "$began")
  relay=$(jq '.pidList[-1]' <<<"$API_BODY")
  EARLIER=$(jq '.dvrPids[-1]' <<<"$API_BODY")
  stop_mid_segment "$1" "$relay"
  [ "$(live_recorders "$1")" = "$EARLIER" ] || fail "$1: the recorders '$(live_recorders "$1")' once its publisher ended"
}
# new_session <uid> <earlier recorder> <mark>: the earlier recorder has
# ended, the output has one live recorder and a segment begun after mark is
# closed (the recorder has begun another).
new_session() {
  local rec
  all_ended "$2" || return 1
  rec=$(live_recorders "$1")
  [ -n "$rec" ] && [ "$(wc -w <<<"$rec")" = 1 ] && [ "$(segments_after "$1" "$3" | wc -l)" -ge 2 ]
}
# handed_over <uid> <earlier recorder> <mark> <codecs> <what>: the new
# session's recorder has replaced the earlier one, is named in the entry and
# stays; the segment that was open across the restart (mark) and the new
# ones that are closed decode clean. HANDED holds the new recorder.
handed_over() {
  local uid=$1 earlier=$2 mark=$3 codecs=$4 what=$5
  wait_for "$WAIT_LIMIT" new_session "$uid" "$earlier" "$mark" \
    || fail "$uid ($what): the earlier recorder $earlier $(all_ended "$earlier" && echo ended || echo "still runs"), the recorders '$(live_recorders "$uid")', $(segments_after "$uid" "$mark" | wc -l) segments after $mark"
  HANDED=$(live_recorders "$uid")
  in_dvrpids "$uid" "$HANDED" || fail "$uid ($what): dvrPids $(channel_field "$uid" .dvrPids) lack $HANDED"
  # Handed over once: a relay that the media server refused (one started
  # first, when a later one connected first) ends without cutting the
  # recording of the one it took.
  local said
  said=$(bare_lines | grep -F -- "DVR: DVR/$uid/main/%Y%m%d-%H%M%S.mp4 was recorded by PID " || true)
  [ "$(grep -c . <<<"$said")" = 1 ] || fail "$uid ($what): handed over more than once: $said"
  check_clean "$uid" main "$codecs" "$mark" $(segments_after "$uid" "$mark" | head -n -1)
  [ "$(live_recorders "$uid")" = "$HANDED" ] || fail "$uid ($what): the recorders '$(live_recorders "$uid")', was $HANDED"
}

# a. Two starts of the same body at once, on five channels side by side.
twice_each() {
  local uids=(twice1 twice2 twice3 twice4 twice5) uid earlier=() marks=() relays=() i statuses=""
  for uid in "${uids[@]}"; do start_aside "$SANDBOX/first.$uid" "$(recorded_relay $uid false)" packetizing; done
  join_aside
  for uid in "${uids[@]}"; do
    read -r API_STATUS API_BODY < "$SANDBOX/first.$uid"
    [ "$API_STATUS" = 200 ] || fail "$uid: start: $API_STATUS $API_BODY"
    relays+=("$(jq '.pidList[-1]' <<<"$API_BODY")")
    earlier+=("$(jq '.dvrPids[-1]' <<<"$API_BODY")")
  done
  # Each relay stopped at its own output's mid-segment, all five side by
  # side.
  local stoppers=()
  for i in "${!uids[@]}"; do
    (stop_mid_segment "${uids[$i]}" "${relays[$i]}") > "$SANDBOX/stopped.${uids[$i]}" 2>&1 &
    stoppers+=("$!")
  done
  for i in "${!uids[@]}"; do wait "${stoppers[$i]}" || fail "${uids[$i]}: $(cat "$SANDBOX/stopped.${uids[$i]}")"; done
  for i in "${!uids[@]}"; do
    [ "$(live_recorders "${uids[$i]}")" = "${earlier[$i]}" ] || fail "${uids[$i]}: the recorders '$(live_recorders "${uids[$i]}")' once its relay ended"
  done
  sleep 3
  for uid in "${uids[@]}"; do marks+=("$(newest $uid main)"); done
  for uid in "${uids[@]}"; do
    start_aside "$SANDBOX/again1.$uid" "$(recorded_relay $uid false)" packetizing
    start_aside "$SANDBOX/again2.$uid" "$(recorded_relay $uid false)" packetizing
  done
  join_aside
  # Each channel looked at on its own, all of them at once: every one that
  # fails is told.
  local checks=() failed=""
  for i in "${!uids[@]}"; do
    uid=${uids[$i]}
    statuses+=" $(cut -d' ' -f1 "$SANDBOX/again1.$uid")/$(cut -d' ' -f1 "$SANDBOX/again2.$uid")"
    (handed_over $uid "${earlier[$i]}" "${marks[$i]}" aac,h264 "two starts at once"; echo "$uid: $HANDED") \
      > "$SANDBOX/handed.$uid" 2>&1 &
    checks+=("$!")
  done
  for i in "${!uids[@]}"; do
    wait "${checks[$i]}" || { failed+=" ${uids[$i]}"; cat "$SANDBOX/handed.${uids[$i]}"; }
  done
  [ -z "$failed" ] || fail "two starts at once: the recorder of$failed was not handed over"
  pass "two starts at once of each of ${uids[*]} (answers$statuses): one recorder of the new session each ($(cut -d' ' -f2 "$SANDBOX"/handed.twice* | paste -sd' ')), segments clean"
}

# b. Four starts of one channel at once while its input is silent: their
# probes wait for it, and the four go on together once it sends again.
held_starts() {
  local uid=held1 settings i earlier mark p waiting=0
  send_ts_udp 239.1.1.2 5002 1
  settings=$(relay_of $uid udp://239.1.1.2:5002 main)
  parked $uid "$settings" packetizing
  earlier=$EARLIER
  sleep 3
  mark=$(newest $uid main)
  { kill -KILL "$SENDER_PID" && wait "$SENDER_PID"; } 2>/dev/null || true
  for i in 1 2 3 4; do start_aside "$SANDBOX/held.$i" "$settings" packetizing; done
  sleep 3
  for p in "${ASIDE[@]}"; do ! kill -0 "$p" 2>/dev/null || waiting=$((waiting + 1)); done
  [ "$waiting" = 4 ] || fail "$uid: only $waiting of the four starts wait for the silent input"
  # A sender of its own, begun anew: one held with SIGSTOP would send what it
  # owes in a burst once released.
  send_ts_udp 239.1.1.2 5002 1
  join_aside
  handed_over $uid "$earlier" "$mark" aac,h264 "four starts on a held input"
  pass "$uid: four starts released at once (answers $(cut -d' ' -f1 "$SANDBOX"/held.* | paste -sd/)): recorder $HANDED replaces $earlier, segments clean"
}

# c. Another channel reads the recorded output and publishes it onward; the
# recorded channel's relay stops and it starts again. The onward relay
# reads the output's address: it does not publish it.
relayed_onward() {
  local uid=relayed1 earlier mark onward
  start_ok "$(recorded_relay $uid false)" packetizing
  local relay
  relay=$(jq '.pidList[-1]' <<<"$API_BODY")
  earlier=$(jq '.dvrPids[-1]' <<<"$API_BODY")
  wait_published rtmp://127.0.0.1:1915/$uid/main aac,h264 || fail "$uid is not published: '$WAITED'"
  start_ok "$(jq -nc '{uid: "onward1", live: false, packetizer: "x", in: [{uri: "rtmp://127.0.0.1:1915/relayed1/main"}],
    out: [{type: "rtmp"}], pipes: [{name: "main", vbitrate: 1000000, dvr: false, scale: {vheight: 360}}]}')" packetizing
  onward=$(jq '.pidList[-1]' <<<"$API_BODY")
  wait_published rtmp://127.0.0.1:1915/onward1/main aac,h264 || fail "onward1 is not published: '$WAITED'"
  stop_mid_segment $uid "$relay"
  [ "$(live_recorders $uid)" = "$earlier" ] || fail "$uid: the recorders '$(live_recorders $uid)' once its relay ended"
  sleep 3
  ! all_ended "$onward" || fail "the onward relay $onward ended with its input"
  mark=$(newest $uid main)
  start_ok "$(recorded_relay $uid false)" packetizing
  ! logged "DVR: DVR/$uid/main/%Y%m%d-%H%M%S.mp4 is recorded already by PID $earlier: no second recorder" \
    || fail "$uid: the restart kept the earlier recorder $earlier ('is recorded already' in the log)"
  handed_over $uid "$earlier" "$mark" aac,h264 "relayed onward by onward1"
  pass "$uid, relayed onward by onward1: recorder $HANDED replaces $earlier, segment $mark and the new ones clean"
}

# 3. ----------------------------------------------------------------------
moved_output() {
  local uid=audio1 settings moved began first took bound earlier mark rec last
  settings=$(jq -nc '{uid: "audio1", live: false, packetizer: "x", in: [{uri: "udp://239.1.1.1:5000"}],
    out: [{type: "rtmp"}], pipes: [{name: "main", vbitrate: 0, abitrate: 64000, dvr: true, vprogram: "1.256",
      aprogram: "1.257", encode: {abitrate: 64000, acodec: "mp4a.40.2", aquality: "cbr"}}]}')
  parked $uid "$settings" audioonly
  earlier=$EARLIER first=$STARTED_IN
  sleep 3
  mark=$(newest $uid main)
  moved=$(jq -c '.out[0].type = "udp"' <<<"$settings")
  began=$(now)
  start_ok "$moved" audioonly
  took=$(since "$began")
  # The earlier recorder's hand-over wait is 20 s: well within it, half of
  # it beside what a first start of the channel takes.
  bound=$(sum "$first" 10)
  below "$took" "$bound" || flaw "$uid: the start that moved the output answered after $took s (bound $bound s, the first start $first s)"
  wait_for "$WAIT_LIMIT" all_ended "$earlier" || fail "$uid: the earlier recorder $earlier of the media server's address still runs"
  last=$(decode_errors "$(folder $uid main)/$mark" | tr '\n' ' ')
  wait_for "$WAIT_LIMIT" new_session $uid "$earlier" "$mark" \
    || fail "$uid: no recorder of the group: recorders '$(live_recorders $uid)', $(segments_after $uid "$mark" | wc -l) segments after $mark"
  rec=$(live_recorders $uid)
  [[ " $(command_of "$rec") " == *" -i udp://224.2.2.10:9000 "* ]] || fail "$uid: the recorder $rec reads: $(command_of "$rec")"
  in_dvrpids $uid "$rec" || fail "$uid: dvrPids $(channel_field $uid .dvrPids) lack $rec"
  check_clean $uid main aac $(segments_after $uid "$mark" | head -n -1)
  flawless
  pass "$uid: moved to the group, answered in $took s (bound $bound s); $earlier ended (its last segment $mark: ${last:-decodes clean}), $rec records the group"
}

# Case 1 alone, as its figures are times; then the others side by side,
# whatever case 1 found.
three_outputs > "$SANDBOX/three.out" 2>&1 &
three=$!
wait $three && three_failed=0 || three_failed=1
cat "$SANDBOX/three.out"
beside twice_each
beside held_starts
beside relayed_onward
beside moved_output
join_beside "a case failed"
[ $three_failed = 0 ] || fail "the restart of three1 failed"

kill_pids "$sender"
kill "$SERVICE_PID"
stop_srs
