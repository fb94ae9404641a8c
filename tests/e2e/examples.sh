#!/usr/bin/env bash
# The examples as the README runs them: the service on examples/dak.json and
# examples/dvr.json (only the log folder and the media server's folder moved
# into the sandbox) with the stand-in at pathSRS, and every channel example
# started by the README's own curl line. Each channel publishes its outputs
# (onlyDVR records them) as its example says. Then each recorded channel is
# stopped with its recordings by the README's own lines, and the other
# children as the README's walkthrough stops them.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

EX=$SOURCE_DIR/examples
FLASK_PORT=$(jq -r .flaskPORT "$EX/dak.json")
HTTP_PORT=$(jq -r .srsHTTP "$EX/dak.json")

install_srs
jq --arg log "$SANDBOX/logs/" --arg srs "$SANDBOX/srs" '.pathLog = $log | .pathSRS = $srs' "$EX/dak.json" \
  > "$SETTINGS_DIR/dak.json"
cp "$EX/dvr.json" "$SETTINGS_DIR/dvr.json"
start_service
wait_service_http
wait_port 1915 || fail "the service did not start the media server at pathSRS"
pass "the service runs on the example settings and starts the media server"

# What the examples read: the clip, the multicast feed, the stream that the
# onlyDVR example records.
clip=$(jq -r '.settings.in[0].uri' "$EX/channel-looping.json")
[[ "$clip" == "$SERVICE_DIR"/* ]] || fail "the looping example's clip $clip is not under $SERVICE_DIR"
mkdir -p "$(dirname "$clip")"
make_clip "$clip" 4
feed=$(jq -r '.settings.in[0].uri' "$EX"/channel-{packetizing,transcoding,videoonly,audioonly}.json | sort -u)
[[ "$feed" =~ ^udp://([0-9.]+):([0-9]+)$ ]] || fail "the multicast examples do not share one feed: $feed"
send_ts_udp "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" 1
sender=$SENDER_PID
publish_rtmp "$(jq -r '.settings.in[0].uri' "$EX/channel-onlyDVR.json")"
publisher=$PUBLISHER_PID

# The codecs that an output of each run type publishes.
declare -A codecs=([looping]=aac,h264 [packetizing]=aac,h264 [transcoding]=aac,h264 [videoonly]=h264 [audioonly]=aac)
# published_as <url> [size]: the codecs the output probes with (sorted,
# joined by ",") and, when a size is given, its picture size (WxH).
published_as() {
  probe -show_entries stream=codec_name,width,height -of json "$1" \
    | jq -r --arg size "${2:-}" '([.streams[].codec_name] | sort | join(","))
        + if $size == "" then "" else " " + ([.streams[] | select(.width) | "\(.width)x\(.height)"] | join(",")) end'
}

# check <README line>: what the channel that the line started must show.
check() {
  local line=$1 file=${1##*@}
  local example=$SOURCE_DIR/$file typeRun uid status reply name url size
  typeRun=$(jq -r .typeRun "$example")
  uid=$(jq -r .settings.uid "$example")
  status=$(cat "$SANDBOX/${file##*/}.status") reply=$(cat "$SANDBOX/${file##*/}.reply")
  [ "$status" = 200 ] || fail "$file answered $status: $reply"

  local names recorded
  mapfile -t names < <(jq -r '.settings.pipes[].name' "$example")
  if [ "$typeRun" != onlyDVR ]; then
    for name in "${names[@]}"; do
      url=rtmp://127.0.0.1:1915/$uid/$name
      size=$(jq -r --arg n "$name" '.settings.pipes[] | select(.name == $n) | .scale
        | select(.vaspect == "stretch") | "\(.vwidth)x\(.vheight)"' "$example")
      wait_output "${codecs[$typeRun]}${size:+ $size}" published_as "$url" "$size" \
        || fail "$file: $url is not published as ${codecs[$typeRun]}${size:+ $size}: '$WAITED'"
      curl -sf "http://127.0.0.1:$HTTP_PORT/$uid/a/playlist.m3u8" | grep -qxF "../$name/chunks.m3u8" \
        || fail "$file: the master playlist served over HTTP does not list $name"
    done
    [ "$(channel_field "$uid" '.pidList | length')" = "${#names[@]}" ] || fail "$file: pidList $(channel_field "$uid" .pidList)"
  fi
  mapfile -t recorded < <(jq -r '.settings.pipes[] | select(.dvr == true) | .name' "$example")
  [ "$(channel_field "$uid" '.dvrPids | length')" = "${#recorded[@]}" ] || fail "$file: dvrPids $(channel_field "$uid" .dvrPids)"
  for name in "${recorded[@]}"; do
    local dir=$SERVICE_DIR/DVR/$uid/$name
    wait_for "$WAIT_LIMIT" bash -c "ls '$dir' 2>/dev/null | grep -qE '^[0-9]{8}-[0-9]{6}\.mp4$'" || fail "$file: no DVR segment in $dir"
  done
  [ "$(channel_field "$uid" '[.settings.pipes[].out | has("bitrate")] | all')" = true ] || fail "$file: status records"
  pass "$typeRun ($file): channel $uid runs as its example says"
}

mapfile -t starts < <(grep -E '^ *curl .*/channels/start .*-d @examples/channel-[A-Za-z]+\.json$' "$SOURCE_DIR/README.md")
[ ${#starts[@]} = 6 ] || fail "the README shows ${#starts[@]} channel starts, not one per run type"
# The starts run side by side, as separate requests may: each probes its
# input for some seconds first.
requests=()
for line in "${starts[@]}"; do
  file=${line##*@}
  (cd "$SOURCE_DIR" && eval "$line -o '$SANDBOX/${file##*/}.reply' -w '%{http_code}'" > "$SANDBOX/${file##*/}.status") &
  requests+=($!)
done
for request in "${requests[@]}"; do wait "$request"; done

# The channels are checked side by side too: each look at a live output
# takes the prober a few seconds.
for i in "${!starts[@]}"; do beside check "${starts[$i]}"; done
join_beside "an example does not run as it says"

# Stop one channel with its recordings, by the README's lines for the loop
# channel applied to each recorded channel: the relay's publisher and
# recorder, and the onlyDVR recorder, which its packetizer puts into pidList
# too (the stop names it twice). The stop answers 200 once every child it
# names has ended, and the segments that were open close and decode clean.
mapfile -t stop_lines < <(awk '/^ *# stop one channel with its recordings/ { on = 1; next }
  on { print; if (!/\|$/) exit }' "$SOURCE_DIR/README.md")
channel_stop=$(printf '%s\n' "${stop_lines[@]}")
[[ "$channel_stop" == *'/channels/loop '*'.pidList + .dvrPids'*'/pipes/stop'* ]] \
  || fail "the README's channel stop is not one stop of pidList and dvrPids: $channel_stop"
# stop_channel <uid> <folder…>: the README's stop for the channel, whose
# recorders write into the folders.
stop_channel() {
  local uid=$1 named status segment errors segments
  shift
  named=$(channel_field "$uid" '.pidList + .dvrPids')
  segments=$(for folder in "$@"; do ls "$folder"/*.mp4; done)
  status=$(eval "${channel_stop//\/channels\/loop //channels/$uid } -o '$SANDBOX/$uid.stop' -w '%{http_code}'")
  [ "$status" = 200 ] || fail "the stop of channel $uid answered $status: $(cat "$SANDBOX/$uid.stop")"
  jq -e --argjson named "$named" '(.stopped | unique) == ($named | unique)' "$SANDBOX/$uid.stop" >/dev/null \
    || fail "the stop of channel $uid ($named) answered $(cat "$SANDBOX/$uid.stop")"
  all_ended $(jq -r '.[]' <<<"$named") || fail "a child of $uid ($named) still runs once its stop has answered"
  for segment in $segments; do
    errors=$(decode_errors "$segment")
    [ -z "$errors" ] || fail "$segment does not decode clean after the stop of $uid: $errors"
  done
  pass "channel $uid stops with its recordings: $(wc -w <<<"$segments") segment(s), each decodes clean"
}
for line in "${starts[@]}"; do
  example=$SOURCE_DIR/${line##*@}
  uid=$(jq -r .settings.uid "$example")
  mapfile -t recorded < <(jq -r '.settings.pipes[] | select(.dvr == true) | .name' "$example")
  [ ${#recorded[@]} = 0 ] || beside stop_channel "$uid" "${recorded[@]/#/$SERVICE_DIR/DVR/$uid/}"
done
join_beside "a recorded channel does not stop with its recordings as the README says"

# Stop one child, then all, as the walkthrough does.
ended() { [ ! -d "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }
api GET /channels/loop
one=$(jq '.pidList[0]' <<<"$API_BODY")
api POST /pipes/stop "{\"pids\": [$one]}"
[ "$API_STATUS" = 200 ] || fail "/pipes/stop answered $API_STATUS: $API_BODY"
wait_for "$WAIT_LIMIT" ended "$one" || fail "child $one still runs after /pipes/stop"
children=()
api GET /channels
for uid in $(jq -r '.[]' <<<"$API_BODY"); do
  children+=($(channel_field "$uid" '.pidList[], .dvrPids[]'))
done
api POST /pipes/stopall
[ "$API_STATUS" = 200 ] || fail "/pipes/stopall answered $API_STATUS: $API_BODY"
for pid in "${children[@]}"; do
  wait_for "$WAIT_LIMIT" ended "$pid" || fail "child $pid still runs after /pipes/stopall: $(command_of "$pid")"
done
pass "the children stop as the walkthrough stops them"

kill_pids "$sender" "$publisher"
kill "$SERVICE_PID"
stop_srs
