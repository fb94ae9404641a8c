#!/usr/bin/env bash
# Lays out a stand-in media-server installation folder (pathSRS) for tests and
# the demo: the program objs/srs, its configuration conf/server.conf and the
# web folder objs/nginx/html. The server is nginx with its RTMP module:
# RTMP ingest on 127.0.0.1:1915 and 127.0.0.1:1925, HLS of every published
# /<uid>/<name> under objs/nginx/html/<uid>/<name>/, served over HTTP on
# 127.0.0.1:<http port>, where <uid>/<name>/chunks.m3u8 is the variant playlist.
#
# nginx's RTMP applications are fixed in its configuration, so the stand-in
# serves the channel uids it is given here (one application per uid).
#
# usage: make-install.sh <pathSRS> <http port> <uid>...
set -euo pipefail
dest=$1; http_port=$2; shift 2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dest/objs/nginx/html" "$dest/conf" "$dest/logs" "$dest/temp"
dest=$(cd "$dest" && pwd)
install -m 0755 "$here/srs" "$dest/objs/srs"

apps=""
for uid in "$@"; do
  case "$uid" in
    *[!A-Za-z0-9_.-]*|'') echo "make-install.sh: bad uid '$uid'" >&2; exit 2 ;;
  esac
  apps+="
    application $uid {
      live on;
      hls on;
      hls_path $dest/objs/nginx/html/$uid;
      hls_nested on;
      hls_fragment 2s;
      hls_playlist_length 20s;
      # nginx would otherwise delete every old .m3u8 below hls_path, the
      # channel's master playlist (<uid>/a/playlist.m3u8) included.
      hls_cleanup off;
    }"
done

sed -e "s#@PREFIX@#$dest#g" -e "s#@HTTP_PORT@#$http_port#g" "$here/server.conf.in" \
  | awk -v apps="$apps" '{ if ($0 ~ /@APPLICATIONS@/) print apps; else print }' > "$dest/conf/server.conf"
