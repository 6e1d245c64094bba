#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages (and the npm lock file),
# touching apt only when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev libboost-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  curl openssl ngtcp2-client wrk nginx
)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js test dependencies, pinned by the lock file.
if [ -f testing/js/package-lock.json ]; then
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "setup: node and npm are needed for the browser and interop tests" >&2
    exit 1
  fi
  if [ ! -d testing/js/node_modules ] || [ testing/js/package-lock.json -nt testing/js/node_modules ]; then
    (cd testing/js && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
