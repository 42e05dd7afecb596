#!/bin/sh
# Starts or stops a private sound server for the tests: PulseAudio with one
# null sink, reachable only through its own socket, and an ALSA setup that
# routes ALSA's "default" PCM to it.
#
#   scripts/sound-server.sh start DIR   # server state, socket and HOME under DIR
#   scripts/sound-server.sh stop DIR
#
# Clients find it through the variables in DIR/env (PULSE_SERVER,
# PULSE_CLIENTCONFIG, HOME with an .asoundrc), which the tests read. The
# socket lives in a short folder under /tmp (socket paths are limited in
# length). The server's process id is kept in DIR/pid and the server is
# stopped by that id alone.
set -e
cmd=$1
dir=$2
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

stop_server() {
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      i=0
      while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/pid"
  fi
  if [ -f "$dir/runtime-path" ]; then
    rm -rf "$(cat "$dir/runtime-path")"
    rm -f "$dir/runtime-path"
  fi
}

case "$cmd" in
  start)
    stop_server
    mkdir -p "$dir/home" "$dir/state"
    runtime=$(mktemp -d /tmp/kelpix-pa.XXXXXX)
    echo "$runtime" > "$dir/runtime-path"
    socket="$runtime/native"
    cat > "$dir/home/.asoundrc" <<EOF
pcm.!default { type pulse }
ctl.!default { type pulse }
EOF
    cat > "$dir/env" <<EOF
PULSE_SERVER=unix:$socket
HOME=$dir/home
XDG_RUNTIME_DIR=$runtime
PULSE_CLIENTCONFIG=$dir/client.conf
EOF
    # No autospawn, no session bus, nothing read from the user's own setup.
    printf 'autospawn = no\n' > "$dir/client.conf"
    HOME="$dir/home" XDG_RUNTIME_DIR="$runtime" PULSE_STATE_PATH="$dir/state" \
      PULSE_RUNTIME_PATH="$runtime" PULSE_CLIENTCONFIG="$dir/client.conf" DBUS_SESSION_BUS_ADDRESS=disabled: \
      pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --disallow-exit=no \
        --use-pid-file=no --log-target=file:"$dir/server.log" \
        -L "module-null-sink sink_name=kelpix_null rate=44100 channels=1" \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$socket" \
        -L "module-always-sink" \
        </dev/null >/dev/null 2>&1 &
    echo $! > "$dir/pid"
    i=0
    while [ $i -lt 100 ]; do
      if PULSE_SERVER="unix:$socket" PULSE_CLIENTCONFIG="$dir/client.conf" HOME="$dir/home" \
         pactl info >/dev/null 2>&1; then
        if PULSE_SERVER="unix:$socket" PULSE_CLIENTCONFIG="$dir/client.conf" HOME="$dir/home" \
             pactl set-default-sink kelpix_null &&
           PULSE_SERVER="unix:$socket" PULSE_CLIENTCONFIG="$dir/client.conf" HOME="$dir/home" \
             pactl set-default-source kelpix_null.monitor; then
          exit 0
        fi
        break
      fi
      if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then break; fi
      sleep 0.1
      i=$((i + 1))
    done
    echo "sound server did not start; see $dir/server.log" >&2
    stop_server
    exit 1
    ;;
  stop)
    stop_server
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
