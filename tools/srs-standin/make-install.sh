#!/usr/bin/env bash
# Lays out a stand-in media-server installation folder (pathSRS) for tests,
# the demo and a first run of the service: the start command objs/srs and the
# RTMP front objs/rtmp-router, the configurations conf/server.conf (HTTP) and
# conf/channel.conf.in (one RTMP server per channel), and the web folder
# objs/nginx/html. Built on Debian's nginx and its RTMP module:
# - RTMP on 127.0.0.1:1915 and 127.0.0.1:1925, for any channel uid made of
#   letters, digits, "-", "_" and "." (rtmp://127.0.0.1:1915/<uid>/<name>);
# - HLS of every published /<uid>/<name> under objs/nginx/html/<uid>/<name>/,
#   served over HTTP on 127.0.0.1:<http port>, where <uid>/<name>/chunks.m3u8
#   is the variant playlist and <uid>/a/playlist.m3u8 the service's master
#   playlist.
#
# usage: make-install.sh <pathSRS> <http port> [uid...]
# Uids after the port are accepted and not needed: every uid is served.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: make-install.sh <pathSRS> <http port> [uid...]" >&2; exit 2; }
dest=$1; http_port=$2
case "$http_port" in *[!0-9]*|'') echo "make-install.sh: bad http port '$http_port'" >&2; exit 2 ;; esac
here=$(cd "$(dirname "$0")" && pwd)
dest=$(realpath -m "$dest")
# The folder is written into nginx configurations as it is.
case "$dest" in
  *[[:space:]\;\{\}\"\'\$\\#]*) echo "make-install.sh: '$dest' holds characters nginx configurations do not take" >&2; exit 2 ;;
esac
mkdir -p "$dest/objs/nginx/html" "$dest/conf" "$dest/logs" "$dest/temp" "$dest/channels"
install -m 0755 "$here/srs" "$dest/objs/srs"
install -m 0755 "$here/rtmp-router.py" "$dest/objs/rtmp-router"
install -m 0644 "$here/channel.conf.in" "$dest/conf/channel.conf.in"
sed -e "s#@PREFIX@#$dest#g" -e "s#@HTTP_PORT@#$http_port#g" "$here/server.conf.in" > "$dest/conf/server.conf"
