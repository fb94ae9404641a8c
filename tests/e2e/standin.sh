#!/usr/bin/env bash
# The media-server stand-in serves any channel uid on both RTMP ports: a uid
# it was not laid out for is published, read back from the other port and
# served as HLS; a uid that comes later leaves the streams of the earlier
# ones readable; a uid it cannot serve is refused; stopping its HTTP nginx
# stops all of it.
set -euo pipefail
source "$(dirname "$0")/../harness/lib.sh"
source "$HARNESS_DIR/channels.sh"
enter_sandbox "$@"

install_srs
start_srs

publish_rtmp rtmp://127.0.0.1:1915/first/hd
first=$PUBLISHER_PID
wait_published rtmp://127.0.0.1:1925/first/hd "aac,h264" || fail "first/hd, published on 1915, is not read on 1925"
pass "a uid the stand-in was not laid out for is published and read on the other port"

# A second uid, published on the other port while the first one runs: the
# first stays readable (a reload of one nginx would hide it from new readers).
publish_rtmp rtmp://127.0.0.1:1925/second.ch-2/sd
second=$PUBLISHER_PID
wait_published rtmp://127.0.0.1:1915/second.ch-2/sd "aac,h264" || fail "second.ch-2/sd is not read on 1915"
[ "$(stream_codecs rtmp://127.0.0.1:1915/first/hd)" = "aac,h264" ] || fail "first/hd is gone after a second uid came"
kill -0 "$first" "$second" || fail "a publisher died"
pass "a later uid leaves the earlier streams readable"

for path in first/hd second.ch-2/sd; do
  url=http://127.0.0.1:$HTTP_PORT/$path/chunks.m3u8
  wait_for "$WAIT_LIMIT" bash -c "curl -sf '$url' | grep -q '\.ts$'" || fail "no HLS at $url"
  segment=$(curl -sf "$url" | grep '\.ts$' | head -1)
  codecs=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "http://127.0.0.1:$HTTP_PORT/$path/$segment" \
    | grep . | sort -u | paste -sd, -)
  [ "$codecs" = "aac,h264" ] || fail "segment $segment of $path holds '$codecs'"
done
pass "both are served as HLS over HTTP"

# A uid that would not be a plain word of the channel's configuration.
timeout "$WAIT_LIMIT" ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x90:rate=5 -t 2 -c:v libx264 -f flv \
  'rtmp://127.0.0.1:1915/a{b;/x' 2>/dev/null && fail "a publisher of uid 'a{b;' was taken"
grep -qF "only, not 'a{b;'" "$SANDBOX/srs/logs/router.log" || fail "the refusal is not logged: $(tail -3 "$SANDBOX/srs/logs/router.log")"
[ ! -e "$SANDBOX/srs/channels/a{b;" ] || fail "a server was laid out for 'a{b;'"
pass "a uid the stand-in cannot serve is refused and logged"

kill_pids "$first" "$second"
stop_srs
gone() { ! pgrep -x nginx && ! pgrep -f 'objs/rtmp-route[r]'; }
wait_for "$WAIT_LIMIT" gone || fail "left running: $(pgrep -a nginx; pgrep -af 'objs/rtmp-route[r]')"
pass "stopping its HTTP nginx stops the stand-in and every channel's server"
