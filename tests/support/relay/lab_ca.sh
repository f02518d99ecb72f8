#!/bin/sh
# Makes a lab CA in DIR, a server certificate for HOST (HOST,HOST... names several) and node
# certificates whose common names are the given serials: DIR/ca.pem, DIR/server.pem + server.key,
# DIR/<serial>.pem + .key.
# Usage: lab_ca.sh DIR HOST[,HOST...] [SERIAL...]
set -eu
dir=$1 host=$2
shift 2
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=corvad lab CA" -keyout ca.key -out ca.pem 2>/dev/null
issue() { # name subject extensions
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "$2" \
    -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf '%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}
names=$(printf '%s' "$host" | sed 's/,/,DNS:/g')
issue server "/CN=${host%%,*}" "subjectAltName=DNS:$names
extendedKeyUsage=serverAuth"
for serial in "$@"; do
  issue "$serial" "/CN=$serial" "extendedKeyUsage=clientAuth"
done
