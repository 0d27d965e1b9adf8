#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need, from Debian's
# packages and, for the end-to-end tests, npm. Safe to run again: it only installs
# what is missing or out of date.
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

# End-to-end tests drive the built binary with the protocols' own clients: Node.js 18 or later
# (Debian 12's own nodejs is 18) and the packages pinned in tests/e2e/package-lock.json.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "install-deps: installing nodejs npm"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm
fi
node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$node_major" -lt 18 ]; then
  echo "install-deps: the end-to-end tests need Node.js 18 or later, found $(node --version)" >&2
  exit 1
fi
# npm ci again whenever the lock file (or package.json) differs from the one last installed.
e2e="$root/tests/e2e"
if [ -f "$e2e/package-lock.json" ]; then
  want="$(cat "$e2e/package.json" "$e2e/package-lock.json" | sha256sum | cut -d' ' -f1)"
  stamp="$e2e/node_modules/.installed-lock-sha256"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$e2e" && npm ci --no-audit --no-fund)
    echo "$want" >"$stamp"
  fi
fi
