#!/usr/bin/env bash
# Runs a program (the RTSP server) with --mqtt BROKER: the broker that $1
# names, or else a mosquitto of its own on 127.0.0.1 port $2, which stops
# with the program.
#   with-broker.sh BROKER PORT PROGRAM [ARGUMENTS...]
set -uo pipefail
broker=$1 port=$2
shift 2
if [ -n "$broker" ]; then
  exec "$@" --mqtt "$broker"
fi

dir=$(mktemp -d)
printf 'listener %s 127.0.0.1\nallow_anonymous true\nuser %s\n' "$port" \
  "$(id -un)" >"$dir/mosquitto.conf"
mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
broker_pid=$!
trap 'kill "$broker_pid" 2>/dev/null; wait "$broker_pid" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do
  (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  if ! kill -0 "$broker_pid" 2>/dev/null; then
    echo "mosquitto did not start on 127.0.0.1:$port (MQTT_PORT=... picks another):" >&2
    cat "$dir/mosquitto.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "mosquitto on 127.0.0.1:$port; read with:"
echo "  mosquitto_sub -h 127.0.0.1 -p $port -t '+/onvif-mj/#' -v"
"$@" --mqtt "mqtt://127.0.0.1:$port" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null' INT TERM
wait "$server"
status=$?
# A signal interrupts the first wait; the second waits for the program's end.
wait "$server" 2>/dev/null
exit "$status"
