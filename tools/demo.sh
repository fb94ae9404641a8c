#!/usr/bin/env bash
# The demo: the real service with the media-server stand-in, in namespaces of
# its own so nothing on the machine is touched. Shows the service's log and
# what its control module answers.
set -euo pipefail
source "$(dirname "$0")/../tests/harness/lib.sh"
enter_sandbox "$@"

install_srs demo
write_settings
start_service
wait_service_http 20
wait_for 10 grep -q "Lista de threads ativas" "$(service_log)"
sleep 1
echo "==== service log (bare lines) ===="
bare_lines
echo
echo "==== GET /capabilities ===="
api GET /capabilities
jq . <<<"$API_BODY"
echo "==== media server ===="
wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/1915" && echo "RTMP stand-in listening on 127.0.0.1:1915 and :1925"
