#!/usr/bin/env bash
# `make run`: the service on ./data/vell.db (seeded from the building template when absent),
# on loopback port 8080, offline, with a development signing key, trust bundle and token
# under ./data/dev/. The private key never leaves that folder and is never printed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
bin=./$BUILD/zul-vell
tool=./$BUILD/zul-tessel
dev=data/dev

mkdir -p "$dev"
chmod 700 "$dev"
if [ ! -f data/vell.db ]; then "$bin" init --domain building --db data/vell.db; fi
if [ ! -f "$dev/tessel.key" ]; then "$tool" keygen --out "$dev" >/dev/null; fi
"$tool" bundle --key "$dev/tessel.pub" --kid dev > "$dev/bundle.json"
(umask 077; "$tool" mint --key "$dev/tessel.key" --kid dev --iss dev --aud zul-vell \
  --sub "$(id -un)" --type human --scope 'vell:*' --ttl 24h > "$dev/token")

nats="no NATS (VELL_NATS_URL=nats://127.0.0.1:4222 make run connects to a local nats-server)"
if [ -n "${VELL_NATS_URL:-}" ]; then nats="NATS $VELL_NATS_URL with the scope dev"; fi
cat <<MSG
zul-vell (development): http://127.0.0.1:8080, database data/vell.db, $nats.
A token for every operation (valid 24 hours) is in $dev/token. Try:

  curl -s http://127.0.0.1:8080/a2a/ -H "Authorization: Bearer \$(cat $dev/token)" \\
    -H 'Content-Type: application/json' \\
    -d '{"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":{"kind":"message","messageId":"m1","role":"user","parts":[{"kind":"text","text":"{\"action\":\"query\",\"layer\":\"structure\",\"limit\":3}"}]}}}'

Ctrl-C stops it.
MSG

exec env VELL_CONFIG="$dev/zul-vell.conf" VELL_DB_PATH=data/vell.db VELL_LISTEN_ADDR=127.0.0.1:8080 \
  VELL_INSTANCE=dev VELL_NATS_URL="${VELL_NATS_URL:-}" VELL_TESSEL_TRUST_BUNDLE="$dev/bundle.json" VELL_TESSEL_ISSUER=dev \
  VELL_TESSEL_AUDIENCE=zul-vell "$bin" serve
