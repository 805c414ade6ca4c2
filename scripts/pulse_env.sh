# Sourced by .ci/run and scripts/test-mic-pulse: a private PulseAudio daemon
# for the real-backend microphone tests.
#   kelo_pulse_start   starts it and exports PULSE_SERVER, KELO_TEST_PULSE_FIFO,
#                      KELO_TEST_PULSE_MIC (the pipe source's description),
#                      KELO_TEST_PULSE_MIC_SOURCE and KELO_TEST_PULSE_OTHER_SOURCE
#                      (the server names of the microphone and of a second input),
#                      KELO_TEST_PULSE_OTHER_FIFO (the second input's pipe)
#   kelo_pulse_stop    ends it and removes its folder
kelo_pulse_start() {
  if ! command -v pulseaudio >/dev/null 2>&1; then
    echo "pulse: pulseaudio not installed; the real-backend microphone tests will skip"
    return 0
  fi
  KELO_PULSE_DIR=$(mktemp -d /tmp/kelo-pulse-XXXXXX)
  export KELO_PULSE_DIR
  local fifo="$KELO_PULSE_DIR/mic.fifo"  # created by the pipe source itself
  cat >"$KELO_PULSE_DIR/kelo.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$KELO_PULSE_DIR/native
load-module module-null-sink sink_name=kelo_null sink_properties=device.description=KeloNullOutput
load-module module-pipe-source source_name=kelo_mic file=$fifo format=float32le rate=48000 channels=2 source_properties=device.description=KeloPipeMicrophone
load-module module-pipe-source source_name=kelo_line file=$KELO_PULSE_DIR/line.fifo format=s16le rate=44100 channels=1 source_properties=device.description=KeloLineIn
set-default-sink kelo_null
set-default-source kelo_mic
PA
  XDG_RUNTIME_DIR="$KELO_PULSE_DIR" HOME="$KELO_PULSE_DIR" XDG_CONFIG_HOME="$KELO_PULSE_DIR" \
    pulseaudio -n -F "$KELO_PULSE_DIR/kelo.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    >"$KELO_PULSE_DIR/daemon.log" 2>&1 &
  KELO_PULSE_PID=$!
  export KELO_PULSE_PID
  export PULSE_SERVER="unix:$KELO_PULSE_DIR/native"
  # The daemon and this client keep their cookie in the daemon's folder, not
  # under the caller's home.
  local i
  for i in $(seq 1 50); do
    if HOME="$KELO_PULSE_DIR" XDG_CONFIG_HOME="$KELO_PULSE_DIR" pactl info >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  if ! HOME="$KELO_PULSE_DIR" XDG_CONFIG_HOME="$KELO_PULSE_DIR" pactl info >/dev/null 2>&1; then
    echo "pulse: the daemon did not come up; the real-backend microphone tests will skip"
    cat "$KELO_PULSE_DIR/daemon.log" || true
    return 0
  fi
  export KELO_TEST_PULSE_FIFO="$fifo"
  export KELO_TEST_PULSE_MIC="KeloPipeMicrophone"
  export KELO_TEST_PULSE_MIC_SOURCE="kelo_mic"
  export KELO_TEST_PULSE_OTHER_SOURCE="kelo_line"
  export KELO_TEST_PULSE_OTHER_FIFO="$KELO_PULSE_DIR/line.fifo"
  echo "pulse: daemon $KELO_PULSE_PID at $PULSE_SERVER"
}

kelo_pulse_stop() {
  if [ -n "${KELO_PULSE_PID:-}" ]; then
    kill "$KELO_PULSE_PID" 2>/dev/null || true
    wait "$KELO_PULSE_PID" 2>/dev/null || true
    unset KELO_PULSE_PID
  fi
  if [ -n "${KELO_PULSE_DIR:-}" ]; then
    rm -rf "$KELO_PULSE_DIR"
    unset KELO_PULSE_DIR
  fi
}
