# shellcheck shell=bash
# Start hook: the simulated camera's overlay service.
# A private system-type D-Bus (Debian's dbus-daemon with platform/dbus/bus.conf)
# and the overlay-service stand-in on it; the program reaches it through
# DBUS_SYSTEM_BUS_ADDRESS like a camera's system bus. Every overlay the program
# shows lands in $QV_RUN_DIR/camera/camera<N>.png (rewritten at most about once a
# second when the picture changed). QV_CAMERA_ARGS passes extra stand-in
# options, e.g. QV_CAMERA_ARGS="--cameras 2 --size 1280x720".

QV_CAMERA_DIR=$QV_RUN_DIR/camera
QV_BUS_DIR=""
QV_BUS_PID=""
QV_STANDIN_PID=""

start() {
  local standin=$QV_BIN_DIR/overlay_service_standin i
  if [ ! -x "$standin" ]; then
    log "camera: $standin is missing; build first (make build)"
    return 1
  fi
  if ! command -v dbus-daemon >/dev/null; then
    log "camera: dbus-daemon is missing (make setup installs it)"
    return 1
  fi
  mkdir -p "$QV_CAMERA_DIR"
  rm -f "$QV_CAMERA_DIR/.ready"
  # A short folder for the bus socket (socket paths are limited to 108 bytes).
  QV_BUS_DIR=$(mktemp -d /tmp/qv-bus.XXXXXX)
  # In a session of its own, like the stand-in below: SIGTERM to the run's
  # process group (a service manager, kill -- -PGID) would end the bus at once,
  # before the program has removed its overlays through it; the run stops it
  # after the program (stop below). Not --fork, and ended with this shell
  # (--pdeathsig): a run killed outright leaves no bus behind.
  setsid setpriv --pdeathsig KILL dbus-daemon --config-file="$QV_SOURCE_DIR/platform/dbus/bus.conf" \
    --address="unix:dir=$QV_BUS_DIR" --nofork --print-address=3 3>"$QV_BUS_DIR/address" &
  QV_BUS_PID=$!
  DBUS_SYSTEM_BUS_ADDRESS=""
  for i in $(seq 100); do
    DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$QV_BUS_DIR/address" 2>/dev/null || true)
    [ -n "$DBUS_SYSTEM_BUS_ADDRESS" ] && break
    kill -0 "$QV_BUS_PID" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$DBUS_SYSTEM_BUS_ADDRESS" ]; then
    log "camera: dbus-daemon did not start"
    return 1
  fi
  export DBUS_SYSTEM_BUS_ADDRESS
  # In a session of its own: Ctrl-C in the terminal signals the whole
  # foreground group, and the stand-in (which ends on SIGINT) would go before
  # the program, which then fails to remove every overlay on its way out. The
  # run stops it after the program (stop below).
  # shellcheck disable=SC2086
  setsid "$standin" --out "$QV_CAMERA_DIR" --log "$QV_CAMERA_DIR/calls.log" \
    --ready-file "$QV_CAMERA_DIR/.ready" ${QV_CAMERA_ARGS:-} >/dev/null &
  QV_STANDIN_PID=$!
  for i in $(seq 100); do
    [ -e "$QV_CAMERA_DIR/.ready" ] && break
    if ! kill -0 "$QV_STANDIN_PID" 2>/dev/null; then
      log "camera: the overlay-service stand-in ended at start-up"
      return 1
    fi
    sleep 0.1
  done
  if [ ! -e "$QV_CAMERA_DIR/.ready" ]; then
    log "camera: the overlay-service stand-in did not get its bus names"
    return 1
  fi
  log "simulated camera on DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS"
  log "overlays appear in $QV_CAMERA_DIR/camera1.png (one PNG per camera; calls in $QV_CAMERA_DIR/calls.log)"
}

stop() {
  if [ -n "$QV_STANDIN_PID" ] && kill -0 "$QV_STANDIN_PID" 2>/dev/null; then
    kill -TERM "$QV_STANDIN_PID" 2>/dev/null || true
    wait "$QV_STANDIN_PID" 2>/dev/null || true
  fi
  if [ -n "$QV_BUS_PID" ]; then
    kill -TERM "$QV_BUS_PID" 2>/dev/null || true
    wait "$QV_BUS_PID" 2>/dev/null || true
  fi
  if [ -n "$QV_BUS_DIR" ]; then
    rm -rf "$QV_BUS_DIR"
  fi
  rm -f "$QV_CAMERA_DIR/.ready"
}
