#!/usr/bin/env bash
# Attacks a real controller on loopback and prints one line per attack:
#   testing/attack/run.sh path/to/dravok [attack...]
# Each attack gets a fresh controller started with `ulimit -n 256` (its connection cap is
# then 192) holding 3,000 small accounts (GET /v1/accounts is a ~279 KB reply). For
# DURATION seconds (60) the attack runs beside a well-behaved client that sends one request
# every 0.5 s on a new connection; then the attack is stopped and the controller watched
# for AFTER seconds more (10). The line gives the probes answered/sent, the slowest answer,
# the controller's VmRSS before / at the peak / AFTER s after the attack (MB), its most
# threads and open descriptors, the load average at the start and the count of its refusal log lines.
#
# Probes: plain attacks GET /v1/revoked without a certificate; TLS attacks the same over
# mutual TLS with an enrolled operator's certificate. Attacks with the "-tls" suffix run
# against a controller with mutual TLS on (slowhttptest has no client certificate, so
# its requests meet 401s; the poll and slowread attackers carry an enrolled identity).
#
# Attacks: H B X R polls (plain) and H-tls B-tls X-tls polls-tls (the default list is
# these eight without R); neighbours: X-wide X-fast polls-addrs polls-addrs-tls mix
# mix-tls slowread-tls slowread-pipe[-tls] hello-tls handshake-tls bare prlimit, and
# velmor (the desktop client beside the dravok given, attacked by the user nobody);
# one address against another: storm-D[-tls] (300 bare connections from 127.0.0.2, each
# made again as soon as it is closed, while the prober at 127.0.0.1 sends its request D ms
# after its connect and handshake; D is 0, 60, 100 or 200), minrate[-tls] (250 readers
# from 127.0.0.2 taking GET /v1/accounts, 10 pipelined, at 1,100 B/s: just above the
# minimum send rate), velmor-storm-D, velmor-minrate (the same against velmor's page), and
# node-hold (300 bare holders against the node's API beside metered chats; see run_node).
# Environment: PYTHON (default /usr/bin/python3), DURATION, AFTER, PORT (first port; each attack takes the next), KEEP=1
# keeps the work folder, WORK (its parent, default /tmp), CTL_CPU=N pins the controller to CPU N, WRITER=1 adds a writer that
# credits an account every 2 s beside the prober (always on in prlimit), ALT=path/to/another/dravok runs
# each attack on both binaries, one after the other (the line's second column says which),
# so that load from elsewhere falls on both alike.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
bins=("$(realpath "${1:?usage: testing/attack/run.sh path/to/dravok [attack...]}")")
shift
[ -n "${ALT:-}" ] && bins+=("$(realpath "$ALT")")
bin="${bins[0]}"
which=1
attacks=("$@")
[ ${#attacks[@]} -gt 0 ] || attacks=(H B X polls H-tls B-tls X-tls polls-tls)
DURATION=${DURATION:-60}
AFTER=${AFTER:-10}
port=${PORT:-18470}
clients="$here/clients.py"
# Debian's Python 3 (with python3-cryptography) unless PYTHON names another.
py="${PYTHON:-/usr/bin/python3}"
[ -x "$py" ] || py=python3
for a in "${attacks[@]}"; do
  case "$a" in
    H | H-tls | B | B-tls | X | X-* | R | mix)
      command -v slowhttptest >/dev/null || { echo "run.sh: slowhttptest is not installed (attack $a)" >&2; exit 2; } ;;
  esac
done

work="$(mktemp -d "${WORK:-/tmp}/attack.XXXXXX")"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    pkill -TERM -P "$p" 2>/dev/null
    kill -TERM "$p" 2>/dev/null
  done
  sleep 0.5
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  wait 2>/dev/null
  if [ "${KEEP:-0}" = 1 ]; then echo "run.sh: work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts the controller of folder $1 on port $2 (mode plain|tls; limit $4 "" for none):
# sets ctl_pid.
start_controller() {
  local dir=$1 p=$2 mode=$3 limit=$4
  local tls=()
  [ "$mode" = tls ] && tls=(-tls-dir "$dir/tls" -join-tokens "node=attack-node-token,operator=attack-operator-token")
  (
    [ -n "$limit" ] && ulimit -n "$limit"
    exec ${CTL_CPU:+taskset -c "$CTL_CPU"} "$bin" controller -listen "127.0.0.1:$p" -catalog "$dir/catalog.json" -state "$dir/state.json" "${tls[@]}"
  ) 2>>"$dir/controller.log" &
  ctl_pid=$!
  pids+=("$ctl_pid")
  "$py" "$clients" wait "$(url "$mode" "$p")" --timeout 60 || { tail -5 "$dir/controller.log" >&2; return 1; }
}

stop_controller() {
  kill -TERM "$ctl_pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$ctl_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$ctl_pid" 2>/dev/null
  wait "$ctl_pid" 2>/dev/null
}

url() { if [ "$1" = tls ]; then echo "https://127.0.0.1:$2"; else echo "http://127.0.0.1:$2"; fi; }

# A folder with the small catalog and 3,000 accounts (and, in TLS mode, the CA and an
# enrolled node and operator), made once per binary and mode and copied for each attack.
template() {
  local mode=$1 t="$work/template-$which-$1"
  tpl="$t"
  if [ ! -d "$t" ]; then
    mkdir -p "$t.new" && chmod 0700 "$t.new"
    cp "$repo/scripts/run-catalog.json" "$t.new/catalog.json"
    local p=$((port + 900))
    start_controller "$t.new" "$p" "$mode" "" || return 1
    local u cert=()
    u="$(url "$mode" "$p")"
    if [ "$mode" = tls ]; then
      "$py" "$clients" enroll "$u" --role node --token attack-node-token --prefix "$t.new/node" || return 1
      "$py" "$clients" enroll "$u" --role operator --token attack-operator-token --prefix "$t.new/operator" || return 1
      cert=(--cert "$t.new/operator.pem" --key "$t.new/operator.key")
    fi
    "$py" "$clients" accounts "$u" --n 3000 "${cert[@]}" || return 1
    stop_controller
    : >"$t.new/controller.log"
    mv "$t.new" "$t"
  fi
}

# Samples VmRSS (kB), Threads and open descriptors of pid $1 every 0.2 s into $2 until it ends.
sample() {
  local pid=$1 out=$2 fds
  while [ -r "/proc/$pid/status" ]; do
    fds="$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)"
    awk -v fds="$fds" '/^VmRSS/{r=$2} /^Threads/{t=$2} END{if (r != "") print r, t, fds}' "/proc/$pid/status" 2>/dev/null
    sleep 0.2
  done >"$out"
}

rss_now() { awk '/^VmRSS/{printf "%.0f", $2/1024}' "/proc/$1/status" 2>/dev/null; }

# Starts attack $1 against base URL $2 with folder $3 in the background; appends its pids.
launch() {
  local name=$1 u=$2 dir=$3 out="$dir/attack.out"
  local node=(--cert "$dir/node.pem" --key "$dir/node.key")
  local op=(--cert "$dir/operator.pem" --key "$dir/operator.key")
  local d=$DURATION
  local slow=(slowhttptest)
  case "$name" in
    H | H-tls) "${slow[@]}" -H -c 400 -r 100 -l "$d" -i 10 -t GET -u "$u/v1/revoked" ;;
    B | B-tls) "${slow[@]}" -B -c 400 -r 100 -l "$d" -i 10 -s 8192 -t POST -u "$u/v1/enroll" ;;
    X | X-tls) "${slow[@]}" -X -c 400 -r 100 -l 65 -w 1 -y 16 -n 10 -z 4 -k 10 -t GET -u "$u/v1/accounts" ;;
    X-wide) "${slow[@]}" -X -c 1000 -r 200 -l "$d" -w 512 -y 1024 -n 5 -z 32 -k 3 -t GET -u "$u/v1/accounts" ;;
    X-fast) "${slow[@]}" -X -c 400 -r 100 -l "$d" -w 1 -y 16 -n 1 -z 256 -k 1 -t GET -u "$u/v1/accounts" ;;
    R) "${slow[@]}" -R -c 400 -r 100 -l "$d" -a 10 -b 3000 -t GET -u "$u/v1/accounts" ;;
    polls) "$py" "$clients" polls "$u" --n 250 --duration "$d" ;;
    polls-tls) "$py" "$clients" polls "$u" --n 250 --duration "$d" "${node[@]}" ;;
    polls-addrs) "$py" "$clients" polls "$u" --n 250 --sources 250 --duration "$d" ;;
    polls-addrs-tls) "$py" "$clients" polls "$u" --n 250 --sources 250 --duration "$d" "${node[@]}" ;;
    mix)
      "$py" "$clients" polls "$u" --n 150 --sources 50 --duration "$d" >"$out.polls" &
      pids+=($!)
      "${slow[@]}" -X -c 300 -r 100 -l "$d" -w 1 -y 16 -n 10 -z 4 -k 10 -t GET -u "$u/v1/accounts" ;;
    mix-tls)
      "$py" "$clients" polls "$u" --n 150 --duration "$d" "${node[@]}" >"$out.polls" &
      pids+=($!)
      "$py" "$clients" slowread "$u" --n 150 --rate 50 --duration "$d" "${op[@]}" ;;
    slowread-tls) "$py" "$clients" slowread "$u" --n 300 --rate 50 --duration "$d" "${op[@]}" ;;
    slowread-pipe-tls) "$py" "$clients" slowread "$u" --n 300 --rate 50 --pipeline 10 --duration "$d" "${op[@]}" ;;
    slowread-pipe) "$py" "$clients" slowread "$u" --n 300 --rate 50 --pipeline 10 --duration "$d" ;;
    hello-tls) "$py" "$clients" hold "$u" --n 300 --mode hello --duration "$d" ;;
    handshake-tls) "$py" "$clients" hold "$u" --n 300 --mode tls --duration "$d" ;;
    bare | prlimit) "$py" "$clients" hold "$u" --n 300 --mode bare --duration "$d" ;;
    storm-* | velmor-storm-*) "$py" "$clients" hold "$u" --n 300 --mode bare --sources 1 --stagger 0 --duration "$d" ;;
    minrate) "$py" "$clients" slowread "$u" --n 250 --rate 50 --bytes 1100 --every 1 --pipeline 10 \
      --sources 1 --duration "$d" ;;
    minrate-tls) "$py" "$clients" slowread "$u" --n 250 --rate 50 --bytes 1100 --every 1 --pipeline 10 \
      --sources 1 --duration "$d" "${op[@]}" ;;
    velmor-minrate) "$py" "$clients" slowread "$u" --n 250 --rate 50 --bytes 1100 --every 1 --pipeline 10 \
      --sources 1 --path / --duration "$d" ;;
    *) echo "run.sh: unknown attack $name" >&2; return 1 ;;
  esac >"$out" 2>&1 &
  pids+=($!)
  attack_pid=$!
}

run_one() {
  local name=$1 mode=plain limit=256
  case "$name" in *-tls) mode=tls ;; esac
  [ "$name" = prlimit ] && limit=""
  # The prober comes from 127.0.0.1 and these attackers from 127.0.0.2: a connection cap of
  # 192 with the storm beyond it.
  local dir p u
  template "$mode" || { echo "$name: could not prepare the controller's folder" >&2; return 1; }
  dir="$work/$name.$which.$port"
  cp -a "$tpl" "$dir"
  p=$port
  port=$((port + 1))
  u="$(url "$mode" "$p")"
  start_controller "$dir" "$p" "$mode" "$limit" || { echo "$name: controller did not start" >&2; return 1; }
  local probe=()
  [ "$mode" = tls ] && probe=(--cert "$dir/operator.pem" --key "$dir/operator.key")
  sleep 1
  local load before log_start
  load="$(cut -d' ' -f1 /proc/loadavg)"
  before="$(rss_now "$ctl_pid")"
  log_start="$(wc -l <"$dir/controller.log")"
  sample "$ctl_pid" "$dir/rss" &
  pids+=($!)
  local sampler=$!
  # The limit is lowered under the running controller, as an operator's prlimit would.
  [ "$name" = prlimit ] && prlimit --pid "$ctl_pid" --nofile=256:256
  if [ "$name" = prlimit ] || [ "${WRITER:-0}" = 1 ]; then
    # A writer beside the reader (as the operator, in TLS mode): every save needs descriptors.
    "$py" "$clients" probe "$u/v1/accounts/probe-writer/credit" --duration "$DURATION" --interval 2 \
      --method POST --body '{"credits":1,"source":"gift"}' "${probe[@]}" >"$dir/writes.out" 2>&1 &
    pids+=($!)
  fi
  local delay=0
  case "$name" in storm-*) delay="${name#storm-}"; delay="${delay%-tls}" ;; esac
  "$py" "$clients" probe "$u/v1/revoked" --duration "$DURATION" --delay "$delay" "${probe[@]}" >"$dir/probe.out" 2>&1 &
  pids+=($!)
  local prober=$!
  launch "$name" "$u" "$dir" || return 1
  sleep "$DURATION"
  # The attack ends: its processes (and slowhttptest's connections) go.
  pkill -TERM -P "$attack_pid" 2>/dev/null
  kill -TERM "$attack_pid" 2>/dev/null
  wait "$attack_pid" 2>/dev/null
  wait "$prober" 2>/dev/null
  sleep "$AFTER"
  local after
  after="$(rss_now "$ctl_pid")"
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  local peak threads fds refusals fdlog
  peak="$(awk 'BEGIN{m=0} $1>m{m=$1} END{printf "%.0f", m/1024}' "$dir/rss")"
  threads="$(awk 'BEGIN{m=0} $2>m{m=$2} END{print m}' "$dir/rss")"
  fds="$(awk 'BEGIN{m=0} $3>m{m=$3} END{print m}' "$dir/rss")"
  # Lines, and the connections they stand for (a line carries a count since the last one).
  refusals="$(tail -n +"$((log_start + 1))" "$dir/controller.log" | grep -E 'connection cap reached|refused at accept|out of descriptors' |
    awk '{n++; c = 1; for (i = 1; i <= NF; i++) if ($i ~ /^count=/) c = substr($i, 7); s += c} END{printf "%d(%d)", n, s}')"
  fdlog="$(tail -n +"$((log_start + 1))" "$dir/controller.log" | grep -c -i 'too many open files')"
  local probes=(0 0 0)
  read -r -a probes <"$dir/probe.out" || true
  local extra
  extra="$(grep -h -E '^(polls|slowread|hold|connects) ' "$dir/attack.out" "$dir/attack.out.polls" 2>/dev/null | tr '\n' ' ')"
  [ -n "${probes[3]:-}" ] && extra+="probe-failures=${probes[3]} "
  if [ -f "$dir/writes.out" ]; then extra+="writes=$(tr ' ' '/' <"$dir/writes.out" | cut -d/ -f1,2) "; fi
  stop_controller
  printf '%-16s %s %-5s probes %s/%s slowest %sms rss %s/%s/%s MB threads %s fds %s load %s refusal-lines(conns) %s emfile-lines %s %s\n' \
    "$name" "$which" "$mode" "${probes[0]:-0}" "${probes[1]:-0}" "${probes[2]:-0}" "$before" "$peak" "$after" "$threads" "$fds" \
    "$load" "$refusals" "$fdlog" "$extra"
}

# Another local user (nobody) holds 1,019 idle connections to velmor (started with a
# 1,024-descriptor limit, beside the dravok given) and then opens and closes 1,000 more,
# while the owner probes the page.
run_velmor() {
  local attack=${1:-velmor} v p dir load before
  v="$(dirname "$bin")/velmor"
  [ -x "$v" ] || { echo "velmor: no $v" >&2; return 1; }
  id nobody >/dev/null 2>&1 || { echo "velmor: no user nobody" >&2; return 1; }
  dir="$work/velmor.$which.$port"
  p=$port
  port=$((port + 1))
  mkdir -p "$dir/home" "$dir/data"
  chmod 0755 "$work" "$dir"
  (
    if [ "$attack" = velmor ]; then ulimit -n 1024; else ulimit -n 256; fi
    export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share"
    exec "$v" -no-browser -data "$dir/data" -listen "127.0.0.1:$p"
  ) >"$dir/velmor.log" 2>&1 &
  ctl_pid=$!
  pids+=("$ctl_pid")
  "$py" "$clients" wait "http://127.0.0.1:$p/" --timeout 60 || { tail -5 "$dir/velmor.log" >&2; return 1; }
  sleep 1
  load="$(cut -d' ' -f1 /proc/loadavg)"
  before="$(rss_now "$ctl_pid")"
  sample "$ctl_pid" "$dir/rss" &
  pids+=($!)
  local sampler=$!
  local delay=0
  case "$attack" in velmor-storm-*) delay="${attack#velmor-storm-}" ;; esac
  "$py" "$clients" probe "http://127.0.0.1:$p/" --duration "$DURATION" --delay "$delay" >"$dir/probe.out" 2>&1 &
  pids+=($!)
  local prober=$!
  if [ "$attack" = velmor ]; then
    # The client script must be readable by nobody.
    cp "$clients" "$dir/clients.py"
    chmod 0644 "$dir/clients.py"
    runuser -u nobody -- "$py" "$dir/clients.py" hold "http://127.0.0.1:$p/" --n 1019 --stagger 0.001 \
      --duration "$((DURATION / 2))" >"$dir/attack.out" 2>&1 &
    pids+=($!)
    wait $!
    runuser -u nobody -- "$py" "$dir/clients.py" connects "http://127.0.0.1:$p/" --n 1000 >>"$dir/attack.out" 2>&1
  else
    # The owner's own programs from another loopback address (velmor's page admits only its
    # user's connections).
    launch "$attack" "http://127.0.0.1:$p" "$dir" || return 1
    sleep "$DURATION"
    pkill -TERM -P "$attack_pid" 2>/dev/null
    kill -TERM "$attack_pid" 2>/dev/null
    wait "$attack_pid" 2>/dev/null
  fi
  wait "$prober" 2>/dev/null
  sleep "$AFTER"
  local after peak threads probes=(0 0 0) extra
  after="$(rss_now "$ctl_pid")"
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  peak="$(awk 'BEGIN{m=0} $1>m{m=$1} END{printf "%.0f", m/1024}' "$dir/rss")"
  threads="$(awk 'BEGIN{m=0} $2>m{m=$2} END{print m}' "$dir/rss")"
  read -r -a probes <"$dir/probe.out" || true
  extra="$(grep -h -E '^(hold|connects|slowread) ' "$dir/attack.out" | tr '\n' ' ')"
  [ -n "${probes[3]:-}" ] && extra+="probe-failures=${probes[3]} "
  stop_controller
  printf '%-16s %s %-5s probes %s/%s slowest %sms rss %s/%s/%s MB threads %s load %s %s\n' \
    "$attack" "$which" plain "${probes[0]:-0}" "${probes[1]:-0}" "${probes[2]:-0}" "$before" "$peak" "$after" \
    "$threads" "$load" "$extra"
}

# The node's API (the metering proxy before a fake engine and a fake ledger, from
# tests/node_meter_harness beside the build's bin/) started with `ulimit -n 256`, so its cap
# is 192: 300 bare holders from 127.0.0.2 (made again as soon as they are closed) while the
# prober at 127.0.0.1 sends a metered chat every 0.5 s on a new connection. The line's
# probe failures count the chats answered otherwise (status503: engine unavailable).
run_node() {
  local attack=$1 h dir p load before api
  h="$(dirname "$bin")/../tests/node_meter_harness"
  [ -x "$h" ] || { echo "$attack: no $h" >&2; return 1; }
  dir="$work/node.$which.$port"
  mkdir -p "$dir"
  port=$((port + 1))
  mkfifo "$dir/stdin"
  (
    ulimit -n 256
    export NODE_METER_HARNESS_NODE_LIMITS=1
    exec "$h" <"$dir/stdin"
  ) >"$dir/harness.out" 2>"$dir/harness.log" &
  ctl_pid=$!
  pids+=("$ctl_pid")
  # Holds the harness's standard input open: it serves until that closes.
  sleep 100000 >"$dir/stdin" &
  pids+=($!)
  local feeder=$!
  for _ in $(seq 100); do grep -q '"api"' "$dir/harness.out" 2>/dev/null && break; sleep 0.1; done
  api="$("$py" -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["api"])' "$dir/harness.out")" ||
    { tail -5 "$dir/harness.log" >&2; return 1; }
  sleep 1
  load="$(cut -d' ' -f1 /proc/loadavg)"
  before="$(rss_now "$ctl_pid")"
  sample "$ctl_pid" "$dir/rss" &
  pids+=($!)
  local sampler=$!
  "$py" "$clients" probe "$api/v1/chat/completions" --duration "$DURATION" --method POST --chat 1 \
    --body '{"model":"tiny","messages":[{"role":"user","content":"hi"}]}' >"$dir/probe.out" 2>&1 &
  pids+=($!)
  local prober=$!
  "$py" "$clients" hold "$api" --n 300 --mode bare --sources 1 --stagger 0 --duration "$DURATION" >"$dir/attack.out" 2>&1 &
  pids+=($!)
  attack_pid=$!
  sleep "$DURATION"
  kill -TERM "$attack_pid" 2>/dev/null
  wait "$attack_pid" 2>/dev/null
  wait "$prober" 2>/dev/null
  sleep "$AFTER"
  local after peak threads fds probes=(0 0 0) extra fdlog
  after="$(rss_now "$ctl_pid")"
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  peak="$(awk 'BEGIN{m=0} $1>m{m=$1} END{printf "%.0f", m/1024}' "$dir/rss")"
  threads="$(awk 'BEGIN{m=0} $2>m{m=$2} END{print m}' "$dir/rss")"
  fds="$(awk 'BEGIN{m=0} $3>m{m=$3} END{print m}' "$dir/rss")"
  fdlog="$(grep -c -i 'too many open files' "$dir/harness.log")"
  read -r -a probes <"$dir/probe.out" || true
  extra="$(grep -h -E '^hold ' "$dir/attack.out" | tr '\n' ' ')"
  [ -n "${probes[3]:-}" ] && extra+="probe-failures=${probes[3]} "
  kill "$feeder" 2>/dev/null
  stop_controller
  printf '%-16s %s %-5s chats %s/%s slowest %sms rss %s/%s/%s MB threads %s fds %s load %s emfile-lines %s %s\n' \
    "$attack" "$which" plain "${probes[0]:-0}" "${probes[1]:-0}" "${probes[2]:-0}" "$before" "$peak" "$after" \
    "$threads" "$fds" "$load" "$fdlog" "$extra"
}

echo "# $(date -u +%FT%TZ) 1=${bins[0]}${ALT:+ 2=${bins[1]}} (${DURATION}s attacks, ${AFTER}s after)"
for a in "${attacks[@]}"; do
  for i in "${!bins[@]}"; do
    bin="${bins[$i]}"
    which=$((i + 1))
    case "$a" in velmor*) run_velmor "$a" ;; node-hold) run_node "$a" ;; *) run_one "$a" ;; esac
  done
done
