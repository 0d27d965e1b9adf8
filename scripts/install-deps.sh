#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need, from Debian's
# packages (and, once end-to-end tests exist, npm). Safe to run again: it only
# installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3
  libsodium-dev
  nlohmann-json3-dev
  libboost1.81-dev
  libre2-dev
  libnats-dev nats-server
  libgtest-dev libgmock-dev
)

# --fuzz: also the compiler of the libFuzzer targets (not needed by `make test`).
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

root="$(cd "$(dirname "$0")/.." && pwd)"

# valijson is header-only, but its Debian package pulls in adapters for libraries we never
# use (Qt, Poco, ...): take just its headers, unpacked into .deps/valijson (found by CMake).
valijson="$root/.deps/valijson"
if [ ! -f "$valijson/usr/include/valijson/validator.hpp" ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "install-deps: unpacking valijson headers into .deps/valijson"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  if ! (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root libvalijson-dev) >/dev/null 2>&1; then
    $sudo apt-get update -qq
    (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root libvalijson-dev) >/dev/null
  fi
  rm -rf "$valijson"
  mkdir -p "$valijson"
  dpkg-deb -x "$tmp"/libvalijson-dev_*.deb "$valijson"
fi

# End-to-end tests drive the built binary with the protocols' own clients (Node.js).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "install-deps: installing nodejs npm"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
fi
if [ -f "$root/tests/e2e/package-lock.json" ] && [ ! -d "$root/tests/e2e/node_modules" ]; then
  (cd "$root/tests/e2e" && npm ci --no-audit --no-fund)
fi
