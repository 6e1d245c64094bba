#!/usr/bin/env bash
# Starts a controller with a data folder of its own:
#   scripts/run.sh path/to/dravok [controller flags...]
# The folder is $XDG_DATA_HOME/dravok/run (~/.local/share/dravok/run without it); on the first
# run it gets a copy of the small catalog beside this script (an empty catalog under a
# two-tier CA, whose entries need root-signed manifests). The controller listens on
# 127.0.0.1:18000 and keeps its state there; flags given here come last, so they win.
# Under mutual TLS (-tls-dir) without -join-tokens, the folder gets an operator token of its
# own (operator.token, made once), and the printed scaling command uses it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bin="${1:?usage: scripts/run.sh path/to/dravok [controller flags...]}"
shift

dir="${XDG_DATA_HOME:-$HOME/.local/share}/dravok/run"
mkdir -p "$dir"
chmod 0700 "$dir"
listen=127.0.0.1:18000
state="$dir/state.json"
tls_dir=
join_tokens=
prev=
for a in "$@"; do
  case "$prev" in
    -listen|--listen) listen="$a" ;;
    -state|--state) state="$a" ;;
    -tls-dir|--tls-dir) tls_dir="$a" ;;
  esac
  case "$a" in
    -join-tokens|--join-tokens|-join-tokens=*|--join-tokens=*) join_tokens=1 ;;
  esac
  case "$a" in
    -listen=*|--listen=*) listen="${a#*=}" ;;
    -state=*|--state=*) state="${a#*=}" ;;
    -tls-dir=*|--tls-dir=*) tls_dir="${a#*=}" ;;
  esac
  prev="$a"
done

host="$listen"
case "$host" in :*) host="127.0.0.1$host" ;; esac
echo "controller: listening on $listen"
echo "controller: state in $state (catalog $dir/catalog.json)"
if [ -n "$tls_dir" ]; then
  # Clients trust the root under a two-tier CA (the intermediate ceremony leaves root.pem
  # in the folder); a one-tier controller makes ca.pem there on its first run.
  case "$tls_dir" in /*) ;; *) tls_dir="$PWD/$tls_dir" ;; esac
  anchor="$tls_dir/ca.pem"
  if [ -e "$tls_dir/root.pem" ]; then anchor="$tls_dir/root.pem"; fi
  if [ -z "$join_tokens" ]; then
    if [ ! -s "$dir/operator.token" ]; then
      (umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$dir/operator.token.new" &&
        mv -f "$dir/operator.token.new" "$dir/operator.token")
    fi
    (umask 077 && printf 'operator=%s' "$(cat "$dir/operator.token")" > "$dir/join-tokens.txt")
    set -- -join-tokens "@$dir/join-tokens.txt" "$@"
    op_flags="-key $dir/operator.key -join-token @$dir/operator.token"
  else
    op_flags="-key operator.key -join-token OPERATOR_TOKEN"
  fi
  echo "controller: mutual TLS is on; use the operator commands, e.g. dravok scaling -ca $anchor -controller https://$host $op_flags"
  if [ -e "$tls_dir/root.pem" ]; then two_tier=1; fi
else
  echo "controller: try  curl -s http://$host/v1/catalog"
fi
# The small catalog's entry carries no manifest, which a two-tier CA demands of every entry
# (signed with the root shares, so nothing shipped can have one): there the catalog starts
# empty, and also replaces an unchanged copy left by a one-tier run.
if [ -n "${two_tier:-}" ]; then
  if [ ! -e "$dir/catalog.json" ] || cmp -s "$here/run-catalog.json" "$dir/catalog.json"; then
    (umask 077 && echo '[]' > "$dir/catalog.json.new" && mv -f "$dir/catalog.json.new" "$dir/catalog.json")
    echo "controller: two-tier CA: the catalog starts empty; add models with dravok manifest -root ... and dravok catalog-put"
  fi
elif [ ! -e "$dir/catalog.json" ]; then
  install -m 0600 "$here/run-catalog.json" "$dir/catalog.json"
fi
exec "$bin" controller -listen 127.0.0.1:18000 -catalog "$dir/catalog.json" -state "$dir/state.json" "$@"
