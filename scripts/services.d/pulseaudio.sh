# PulseAudio with a null sink, for the tests that capture audio through ALSA's pulse plug-in.
# Sourced by scripts/test. Runs as root with a runtime folder of its own; clients find it through
# PULSE_SERVER. Tests that need it skip with a message when it is not running.
if command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1; then
  lumaphore_pulse_dir="$(mktemp -d /tmp/lumaphore-pulse.XXXXXX)"
  chmod 700 "$lumaphore_pulse_dir"
  XDG_RUNTIME_DIR="$lumaphore_pulse_dir" HOME="$lumaphore_pulse_dir" \
    pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n --use-pid-file=no \
      --log-target=file:"$lumaphore_pulse_dir/log" \
      --load="module-native-protocol-unix socket=$lumaphore_pulse_dir/native auth-anonymous=1" \
      --load="module-null-sink sink_name=lumaphore_null rate=48000 format=s16le channels=2" \
      >/dev/null 2>&1 &
  lumaphore_pulse_pid=$!
  cleanups+=("kill $lumaphore_pulse_pid 2>/dev/null; wait $lumaphore_pulse_pid 2>/dev/null; rm -rf '$lumaphore_pulse_dir'")
  for _ in $(seq 1 50); do
    if PULSE_SERVER="unix:$lumaphore_pulse_dir/native" pactl info >/dev/null 2>&1; then
      export PULSE_SERVER="unix:$lumaphore_pulse_dir/native"
      export LUMAPHORE_PULSE_SINK=lumaphore_null
      pactl set-default-sink lumaphore_null >/dev/null 2>&1 || true
      pactl set-default-source lumaphore_null.monitor >/dev/null 2>&1 || true
      break
    fi
    sleep 0.1
  done
  if [ -z "${PULSE_SERVER:-}" ]; then
    echo "services: PulseAudio did not start; ALSA capture tests will be skipped" >&2
  fi
fi
