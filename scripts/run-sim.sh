#!/usr/bin/env bash
# `make run`: the agent's main job against the bundled simulator, in a throw-away
# deployment under a temporary folder. The production paths stay the agent's
# defaults; this deployment moves them with the environment overrides.
#
#   TRANSPORT=mqtt (default): JSON API, sign-on requests over MQTT through Mosquitto
#                             behind Cloud Director's /messaging/mqtt (wss)
#   TRANSPORT=amqp:           XML API, sign-on requests over AMQP through RabbitMQ
#   SIM_FLAGS="-orgs 10 -vms-per-vapp 5": inventory size and more (quillmark-sim -h)
#   KEEP=1: keep the deployment folder (configuration, database, logs) afterwards
#
# Ctrl-C stops everything this script started, by process id.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build}
transport=${TRANSPORT:-mqtt}
brand=quillmark
agent=$build/src/startup/quillmark
encrypt=$build/src/startup/quillmark-encrypt-password
sim=$build/tests/fakes/sim/quillmark-sim

case $transport in
  mqtt) api=json ;;
  amqp) api=xml ;;
  *) echo "TRANSPORT is mqtt or amqp, not \"$transport\"" >&2; exit 2 ;;
esac
for program in "$agent" "$encrypt" "$sim"; do
  [[ -x $program ]] || { echo "missing $program: run make build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmark-run.XXXXXX")
pids=()

stop_all() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [[ ${KEEP:-0} == 1 ]]; then
    echo "== deployment kept in $work"
  else
    rm -rf "$work"
  fi
}
trap stop_all EXIT
trap 'echo; echo "== stopping"; exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }

# A loopback port nobody listens on.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# JSON log lines made readable: level and message, then the fields. The agent-core
# client's own progress lines stay in the full log.
show_agent_log() {
  sed -u -n -E \
    -e 's/^\{"time":"[^"]*T([0-9:]{8})[^"]*","level":"([a-z]+)","msg":"((\\.|[^"\\])*)",?/agent \1 \2: \3  /' \
    -e '/^agent /{s/"([^"]+)":/\1=/g; s/\}$//; p}'
}

say "deployment in $work"
install -d -m 0700 "$work/etc" "$work/var" "$work/log"
key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
(umask 077; printf '%s\n' "$key" > "$work/etc/setup_password.key")
printf 'Major=1\nMinor=43\nPatch=0\nBuild=875\n' > "$work/etc/ProductVersion.conf"

say "starting the simulator ($transport)"
# shellcheck disable=SC2086
"$sim" -dir "$work/sim" -transport "$transport" -brand "$brand" ${SIM_FLAGS:-} &
pids+=($!)
sim_pid=$!
for _ in $(seq 1 600); do
  [[ -f $work/sim/sim.env ]] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "the simulator ended" >&2; exit 1; }
  sleep 0.1
done
[[ -f $work/sim/sim.env ]] || { echo "the simulator did not come up within 60 s" >&2; exit 1; }
# shellcheck disable=SC1091
source "$work/sim/sim.env"

say "writing both configuration files (passwords encrypted with quillmark-encrypt-password)"
vcd_password=$("$encrypt" -key-file "$work/etc/setup_password.key" < "$work/sim/vcd.password")
health_port=$(free_port)
cat > "$work/config.yaml" <<EOF
log:
  level: info
db:
  enabled: true
  dialect: sqlite3
  params: $work/var/quillmark.db?_journal_mode=WAL&_sync=NORMAL
  migration_folder: $repo/migrations
gateways:
  http_client:
    # The simulator's Cloud Director and broker use a throw-away authority: trust it alone.
    ca_file: $SIM_VCD_CA_FILE
    timeout_handshake: 10s
    timeout: 60s
    log_enabled: false
    enable_cookies: true
  vesper:
    client:
      request_timeout: 30s
    current_unit:
      port: $health_port
    wait_for_agent_registration_delay: 1s
sync:
  delay_on_error: 5s
  org_filter:
    update_interval: 30s
  discovering:
    recurrent_initial_mode:
      scan_interval: 2m
      scan_interval_on_error: 20s
    thread_count: 4
vcd_extensions:
  registrator:
    brand_name: $brand
  sso:
    enabled: true
EOF
{
  printf 'vcd:\n  address: %s\n  login: %s\n  password: %s\n  api: %s\n' \
    "$SIM_VCD_ADDRESS" "$SIM_VCD_LOGIN" "$vcd_password" "$api"
  if [[ $transport == amqp ]]; then
    amqp_password=$("$encrypt" -key-file "$work/etc/setup_password.key" < "$work/sim/amqp.password")
    printf 'rmq:\n  login: %s\n  password: %s\n  ssl_accept_all: false\n' "$SIM_AMQP_USER" "$amqp_password"
  fi
  printf 'sync_parameters:\n  storage_id: %s\n  billing_mode: per_vm\n' "$(cat /proc/sys/kernel/random/uuid)"
} > "$work/config.yml"
chmod 0600 "$work/config.yml"

export QUILLMARK_ADDITIONAL_CONFIG_FILE=$work/config.yml
export QUILLMARK_SETUP_PASSWORD_KEY_FILE=$work/etc/setup_password.key
export QUILLMARK_PRODUCT_VERSION_FILE=$work/etc/ProductVersion.conf
export QUILLMARK_VESPER_SOCKET QUILLMARK_VESPER_INFO_FILE

say "quillmark -migrate"
(cd "$work" && "$agent" -migrate -config "$work/config.yaml") 2>&1 | show_agent_log

say "quillmark (service mode; health check on http://127.0.0.1:$health_port/api/quillmark/v1/ready)"
(cd "$work" && exec "$agent" -config "$work/config.yaml") > "$work/log/agent.log" 2>&1 &
pids+=($!)
agent_pid=$!
tail -n +1 -F "$work/log/agent.log" 2>/dev/null > >(show_agent_log) &
pids+=($!)

echo "   the agent's full log: $work/log/agent.log; Ctrl-C stops everything"
# Until one of the two ends: the simulator (Ctrl-C) or the agent (a failure).
while kill -0 "$sim_pid" 2>/dev/null && kill -0 "$agent_pid" 2>/dev/null; do
  sleep 0.5
done
if ! kill -0 "$agent_pid" 2>/dev/null; then
  status=0
  wait "$agent_pid" || status=$?
  sleep 0.5
  say "the agent ended with status $status"
  exit "$status"
fi
