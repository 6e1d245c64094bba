#!/usr/bin/env bash
# Installs what is missing from Debian's packages, touching apt only when something is.
#   scripts/setup.sh          what the build needs (`make build`, `make run`)
#   scripts/setup.sh test     also what the tests need: OpenSSL's and ngtcp2's command-line
#                             tools, the Node.js test dependencies (npm lock file), and
#                             Chromium with a Chinese font for the page tests, and
#                             systemd-analyze (package systemd) to verify the guide's units
#   scripts/setup.sh bench    also the load-test tools of the HTTP benchmark (nginx, wrk) and
#                             Node.js for the proof-of-work benchmark;
#                             nginx's service is never started nor left enabled
#   scripts/setup.sh fuzz     also clang with its libFuzzer and sanitizer runtimes (`make fuzz`)
set -euo pipefail
cd "$(dirname "$0")/.."
what="${1:-build}"

pkgs=(
  build-essential cmake ninja-build pkg-config git lld
  libssl-dev libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
)
case "$what" in
  build) ;;
  test) pkgs+=(curl openssl jq python3 ngtcp2-client chromium fonts-wqy-microhei systemd) ;;
  bench) pkgs+=(curl openssl python3 wrk nginx) ;;
  # clang 19 is the first of Debian 12's that compiles libstdc++ 12's std::expected.
  fuzz) pkgs+=(clang-19 libclang-rt-19-dev) ;;
  *) echo "usage: scripts/setup.sh [build|test|bench|fuzz]" >&2; exit 2 ;;
esac

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js runs the interop tests and the proof-of-work benchmark; any install that gives node
# and npm will do.
if { [ "$what" = test ] || [ "$what" = bench ]; } && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # Packages with a service (nginx) must not start it: a policy that refuses every
  # service start while apt runs, removed afterwards unless it was there before.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    own_policy=1
  fi
  drop_policy() { if [ "$own_policy" = 1 ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi; }
  trap drop_policy EXIT
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$what" = bench ] && command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  # The benchmark starts its own nginx on free loopback ports; the system's stays off.
  "${sudo_cmd[@]}" systemctl disable --now nginx >/dev/null 2>&1 || true
fi

# Node.js test dependencies, pinned by the lock file.
if [ "$what" = test ] && [ -f testing/js/package-lock.json ]; then
  if [ ! -d testing/js/node_modules ] || [ testing/js/package-lock.json -nt testing/js/node_modules ]; then
    (cd testing/js && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
