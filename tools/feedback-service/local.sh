# Sourced by the demo and benchmark scripts: runs the local feedback service for one script.
#   feedback_service_start WORK   serves from WORK/service on a free port (WORK/port, log in
#                                 WORK/service.log); sets service_port and service_url
#   feedback_service_stop         ends it; safe before a start and when called twice
service_pid=
service_port=
service_url=

feedback_service_start() {
  local work=$1
  mkdir -p "$work/service"
  tools/feedback-service/feedback-service --dir "$work/service" --port 0 \
    --port-file "$work/port" >/dev/null 2>"$work/service.log" &
  service_pid=$!
  for _ in $(seq 200); do
    [ -s "$work/port" ] && break
    sleep 0.05
  done
  if [ ! -s "$work/port" ]; then
    echo "the local feedback service did not start (see $work/service.log)" >&2
    return 1
  fi
  service_port=$(cat "$work/port")
  service_url=https://127.0.0.1:$service_port
}

feedback_service_stop() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=
  fi
}
