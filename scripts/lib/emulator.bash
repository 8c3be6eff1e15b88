# Starts tolvex-emulator in the background on a free loopback port, for the
# scripts and tests that talk to it. Sourced, not run.
#
#   start_emulator BIN WORKDIR [ARG...]   ARG: more emulator options (--key, --tls-cert, ...)
#   stop_emulator
#
# start_emulator returns once the emulator listens, with emulator_pid and
# emulator_url (such as http://127.0.0.1:40123) set, and with NO_PROXY
# covering loopback so that no proxy the caller set sees the traffic. On
# failure it says why on standard error and returns 1. The emulator's
# output goes to WORKDIR/emulator.out and WORKDIR/emulator.err; messages
# name the caller as $emulator_caller (default: $0).

emulator_pid=""
emulator_url=""

start_emulator() {
  local bin=$1 work=$2
  shift 2
  local me=${emulator_caller:-$0}
  # A restart in the same WORKDIR must not read the last run's address.
  rm -f "$work/emulator.out"
  # The caller's TOLVEX_EMULATOR_* settings (a data folder, a host) are not this emulator's.
  (unset "${!TOLVEX_EMULATOR_@}"; exec "$bin" --port 0 "$@") >"$work/emulator.out" \
    2>"$work/emulator.err" &
  emulator_pid=$!
  for _ in $(seq 100); do
    [[ -s "$work/emulator.out" ]] && break
    if ! kill -0 "$emulator_pid" 2>/dev/null; then
      cat "$work/emulator.err" >&2
      echo "$me: the emulator did not start" >&2
      return 1
    fi
    sleep 0.1
  done
  emulator_url=$(head -n 1 "$work/emulator.out" | sed -n 's/^listening on //p')
  if [[ -z "$emulator_url" ]]; then
    echo "$me: the emulator did not say where it listens" >&2
    return 1
  fi
  # Loopback traffic never goes through a proxy the caller may have set.
  export NO_PROXY="127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY}"
  unset no_proxy
}

stop_emulator() {
  if [[ -n "$emulator_pid" ]]; then
    kill -TERM "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
    emulator_pid=""
  fi
}
