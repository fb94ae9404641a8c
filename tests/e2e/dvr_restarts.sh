#!/usr/bin/env bash
# Starts of channels that record, and what a start leaves running. One
# recorder per output, whoever starts it: a live relayed channel, whose
# recorder reads what the channel's own child publishes, and a live DVR-only
# channel, whose recorder reads a stream published by someone else. A second
# start of each while it records adds no recorder; after POST /pipes/stopall
# the DVR watchdog starts their recorders again, and a start of each again
# (what an operator does to bring a channel back) adds none either. Every
# segment of both decodes without an error. Then starts that fail: those
# whose request shows the fault start nothing, and one that fails once its
# children run names them in its answer and keeps them, with its settings, in
# its entry.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

RELAY=relay1 RECORD=record1
UIDS="$RELAY $RECORD"
install_srs $RELAY $RECORD
# A short wait between the monitor's passes, so that the watchdog comes soon
# after the stop; segments of 4 s.
write_settings timeBitrate=1 DVRsegment=4
start_service
wait_service_http
wait_port 1915 || fail "media server not up"

send_ts_udp 239.1.1.1 5000 1
sender=$SENDER_PID
# Published on the port the monitor probes; the stand-in serves it on 1925
# too, where the DVR-only channel's recorder reads it.
publish_rtmp rtmp://127.0.0.1:1915/$RECORD/main
publisher=$PUBLISHER_PID
wait_published rtmp://127.0.0.1:1925/$RECORD/main "aac,h264" || fail "the DVR-only input is not published: '$WAITED'"

relay=$(recorded_relay $RELAY true)
record=$(recorded_rtmp $RECORD true x)
# start_both: both channels started at once; RELAY_ANSWER and RECORD_ANSWER
# hold the answers.
start_both() {
  (start_channel "$relay" 1 packetizing; echo "$API_STATUS $API_BODY") > "$SANDBOX/relay.answer" &
  local relaying=$!
  start_channel "$record" 1 onlyDVR
  [ "$API_STATUS" = 200 ] || fail "onlyDVR start: $API_STATUS $API_BODY"
  RECORD_ANSWER=$API_BODY
  wait $relaying
  read -r API_STATUS RELAY_ANSWER < "$SANDBOX/relay.answer"
  [ "$API_STATUS" = 200 ] || fail "relay start: $API_STATUS $RELAY_ANSWER"
}

folder() { echo "$SERVICE_DIR/DVR/$1/main"; }
one_recorder() { [ "$(wc -w <<<"$(live_recorders "$1")")" = 1 ]; }
# segments_after <uid> <name>: the segments named after the given one.
segments_after() { ls "$(folder "$1")" 2>/dev/null | awk -v t="$2" '$0 > t'; }
newest() { ls "$(folder "$1")" 2>/dev/null | tail -1; }
# closed_after <uid> <name> <n>: at least n segments begun after the given one
# are closed (the recorder has begun another after them).
closed_after() { [ "$(segments_after "$1" "$2" | wc -l)" -gt "$3" ]; }
# one_each <what>: each output has exactly one live recorder, and its
# channel's dvrPids names it among its ids; ONE holds them, in UIDS order.
one_each() {
  local uid rec
  ONE=()
  for uid in $UIDS; do
    rec=$(live_recorders $uid)
    [ "$(wc -w <<<"$rec")" = 1 ] || fail "$1: $uid/main has the recorders '$rec'"
    channel_field $uid '.dvrPids[]' | grep -qx "$rec" || fail "$1: $uid's dvrPids $(channel_field $uid .dvrPids) lack $rec"
    ONE+=("$rec")
  done
}
# check_one <what>: one_each, and once one more segment of each is closed,
# each output still has that recorder alone.
check_one() {
  local uid i=0 mark=()
  one_each "$1"
  for uid in $UIDS; do mark+=("$(newest $uid)"); done
  for uid in $UIDS; do
    wait_for "$WAIT_LIMIT" closed_after $uid "${mark[i]}" 1 || fail "$1: $uid records no more: $(ls "$(folder $uid)")"
    [ "$(live_recorders $uid)" = "${ONE[i]}" ] || fail "$1: $uid/main has the recorders '$(live_recorders $uid)', was ${ONE[i]}"
    i=$((i + 1))
  done
}

# stop_all: POST /pipes/stopall, and until the recorders that ran before it
# (STOPPED) have ended.
stop_all() {
  STOPPED=$(for uid in $UIDS; do live_recorders $uid; done)
  api POST /pipes/stopall
  [ "$API_STATUS" = 200 ] || fail "stopall: $API_STATUS $API_BODY"
  wait_for "$WAIT_LIMIT" all_ended $STOPPED || fail "recorders still run after the stop: $STOPPED"
}

start_both
for uid in $UIDS; do
  wait_for "$WAIT_LIMIT" closed_after $uid "" 1 || fail "$uid records nothing: $(ls -l "$(folder $uid)" 2>&1)"
done
one_each "first start"
pass "a start of each channel, one recorder each"

# 1. A second start of channels that record: the relay's new child ends
# within moments (the media server refuses a second publisher of an
# address), and neither adds a recorder.
start_both
check_one "second start"
jq -e '.started == false and (.reason | test("recorded already"))' <<<"$RECORD_ANSWER" >/dev/null \
  || fail "second onlyDVR start: $RECORD_ANSWER"
pass "a second start of each, still one recorder each"

# 2. A stop of every child; the watchdog starts the recorders again, and a
# start of each channel again adds no recorder beside them.
stop_all
restarted() {
  local r
  r=$(live_recorders "$1")
  [ "$(wc -w <<<"$r")" = 1 ] && ! grep -qw "$r" <<<"$STOPPED"
}
for uid in $UIDS; do
  wait_for "$WAIT_LIMIT" restarted $uid || fail "$uid: the watchdog started no recorder: '$(live_recorders $uid)'"
done
pass "the watchdog started a recorder of each output after the stop"
start_both
check_one "start after the watchdog"
pass "a start after the watchdog's, still one recorder each"

# Every segment is closed once its recorder has stopped. The watchdog starts
# the DVR-only channel's recorder again meanwhile: a segment that a process
# still holds open is left out.
stop_all
# Listed first, then the segments still held open: one that is not is
# closed. Decoded a few at once while the starts below run: a decoder is slow
# on a busy machine.
decode() {
  local errors
  errors=$(decode_errors "$1")
  [ -z "$errors" ] || echo "$1: $errors"
}
export -f decode decode_errors
export WAIT_LIMIT
segments=$(ls "$(folder $RELAY)"/*.mp4 "$(folder $RECORD)"/*.mp4)
open=$(find /proc/[0-9]*/fd -lname "$SERVICE_DIR/DVR/*" -printf '%l\n' 2>/dev/null || true)
closed=$(grep -vxF -f <(echo "$open") <<<"$segments" || true)
xargs -r -n 1 -P "$(nproc)" bash -c 'decode "$0"' <<<"$closed" > "$SANDBOX/decoded" &
decoding=$!

# 3. Starts that fail: what the request shows is refused before anything
# starts; a recorded output without a packetizer fails once its children
# run, and the answer and the entry name them, the entry with its settings.
failing() {  # failing <uid> <numberOfPipes> <packetizer or "">
  jq -c --arg uid "$1" --arg p "$3" '.uid = $uid | if $p == "" then del(.packetizer) else .packetizer = $p end' <<<"$relay"
}
while read -r uid pipes packetizer status; do
  start_channel "$(failing $uid "$pipes" "${packetizer//-/}")" "$pipes" packetizing
  [ "$API_STATUS" = "$status" ] || fail "$uid: $API_STATUS $API_BODY"
  if [ "$status" = 400 ]; then
    api GET /channels/$uid
    [ "$API_STATUS" = 404 ] && [ -z "$(live_recorders $uid)" ] || fail "$uid: something started: $API_BODY"
    continue
  fi
  answer=$(jq -c '[.error, (.pidList | length), (.dvrPids | length)]' <<<"$API_BODY")
  [ "$answer" = "[\"missing key 'packetizer'\",1,1]" ] || fail "$uid: answer $API_BODY"
  [ "$(live_recorders $uid)" = "$(jq '.dvrPids[0]' <<<"$API_BODY")" ] || fail "$uid: recorders '$(live_recorders $uid)': $API_BODY"
  [ -d "/proc/$(jq '.pidList[0]' <<<"$API_BODY")" ] || fail "$uid: the answer names no running child: $API_BODY"
  [ "$(channel_field $uid '[.pidList, .dvrPids]')" = "$(jq -c '[.pidList, .dvrPids]' <<<"$API_BODY")" ] \
    || fail "$uid: the entry differs from the answer: $(channel_field $uid .)"
  # The output's status record: its default, or what the bitrate monitor
  # measured already (it sees the channel).
  [ "$(channel_field $uid '[.settings.uid, .settings.live, (.settings.pipes[0].out.bitrate | type)]')" = "[\"$uid\",true,\"number\"]" ] \
    || fail "$uid: settings $(channel_field $uid .settings)"
done <<'CASES'
text "2" x 400
larger 2 x 400
nopack 1 - 500
CASES
pass "a start that fails leaves no child outside its entry and its answer"

# The decoders, which ran meanwhile.
wait $decoding || fail "the decoders failed"
bad=$(cat "$SANDBOX/decoded")
counts=""
for uid in $UIDS; do
  count=$(grep -c "/DVR/$uid/main/" <<<"$closed" || true)
  # Three starts, each followed by one closed segment at least.
  [ "$count" -ge 6 ] || fail "$uid: only $count closed segments: $(ls "$(folder $uid)")"
  counts+=" $uid $count"
done
[ -z "$bad" ] || fail "segments that do not decode clean: $bad"
pass "every closed segment decodes clean:$counts"

kill_pids "$sender" "$publisher"
kill "$SERVICE_PID"
stop_srs
