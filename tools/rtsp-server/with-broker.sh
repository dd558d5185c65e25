#!/usr/bin/env bash
# Runs a program (the RTSP server) with --mqtt BROKER: the broker that $1
# names, or else a mosquitto of its own on 127.0.0.1 port $2, which stops
# with the program. Ctrl+C stops both, and the exit is the program's.
#   with-broker.sh BROKER PORT PROGRAM [ARGUMENTS...]
set -uo pipefail
broker=$1 port=$2
shift 2
if [ -n "$broker" ]; then
  exec "$@" --mqtt "$broker"
fi

listening() { (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A program already there would be taken for ours and get the frames.
if listening "$port"; then
  echo "Port $port on 127.0.0.1 is in use (by another broker?): MQTT_PORT=... picks another port, MQTT=mqtt://127.0.0.1:$port publishes to what listens there." >&2
  exit 1
fi
dir=$(mktemp -d)
printf 'listener %s 127.0.0.1\nallow_anonymous true\nuser %s\n' "$port" \
  "$(id -un)" >"$dir/mosquitto.conf"
mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.log" 2>&1 &
broker_pid=$!
trap 'kill "$broker_pid" 2>/dev/null; wait "$broker_pid" 2>/dev/null; rm -rf "$dir"' EXIT
started=
for _ in $(seq 100); do
  if ! kill -0 "$broker_pid" 2>/dev/null; then
    break
  fi
  if listening "$port"; then
    started=yes
    break
  fi
  sleep 0.1
done
# Ours answers only if it still runs once the port answers (another program
# that took the port meanwhile makes ours fail to listen and exit).
sleep 0.2
if [ -z "$started" ] || ! kill -0 "$broker_pid" 2>/dev/null; then
  echo "mosquitto did not start on 127.0.0.1 port $port (MQTT_PORT=... picks another port):" >&2
  cat "$dir/mosquitto.log" >&2
  exit 1
fi
echo "mosquitto on 127.0.0.1:$port; read with:"
echo "  mosquitto_sub -h 127.0.0.1 -p $port -t '+/onvif-mj/#' -v"
# Ctrl+C reaches the program too (the terminal signals the whole group):
# the script only waits for it to stop.
trap '' INT
trap 'kill -TERM "$server" 2>/dev/null' TERM
"$@" --mqtt "mqtt://127.0.0.1:$port" &
server=$!
status=
while [ -z "$status" ] || kill -0 "$server" 2>/dev/null; do
  wait "$server"
  status=$?
done
# Stopped by Ctrl+C or a TERM, the program exits 0: so does make.
exit "$status"
