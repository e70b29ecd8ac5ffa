#!/usr/bin/env bash
# Checks deploy/hub.service, alone and with the TLS drop-in, with systemd's
# own verifier: no warning at all is accepted. The ExecStart path must exist
# for the verifier, so the units are checked as copies that run the built hub.
# Usage: verify_unit.sh <built hub binary>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
hub="${1:?usage: verify_unit.sh <hub binary>}"
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 1; }

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

# The unit in $dir, with `dropin` (a file or "") as hub.service.d/tls.conf.
place() {
  rm -rf "$dir/hub.service" "$dir/hub.service.d"
  sed "s#/usr/local/bin/hub#$hub#g" "$here/hub.service" > "$dir/hub.service"
  if [[ -n "$1" ]]; then
    mkdir "$dir/hub.service.d"
    sed "s#/usr/local/bin/hub#$hub#g" "$1" > "$dir/hub.service.d/tls.conf"
  fi
}

# Everything the verifier says; its status is checked by the caller.
verify() { systemd-analyze verify "$dir/hub.service" 2>&1; }

fail=0

# The verifier must be able to complain here, or a silent pass means nothing:
# a misspelt directive in the drop-in has to be reported.
typo="$dir/typo.conf"
sed 's/^LoadCredential=/LoadCredentail=/' "$here/hub-tls.conf" > "$typo"
place "$typo"
if out="$(verify)" && [[ -z "$out" ]]; then
  echo "FAIL: systemd-analyze reported nothing for a misspelt directive"
  fail=1
fi

for dropin in "" "$here/hub-tls.conf"; do
  place "$dropin"
  if ! out="$(verify)" || [[ -n "$out" ]]; then
    echo "FAIL: hub.service${dropin:+ with $(basename "$dropin")}:"
    echo "$out"
    fail=1
  fi
done

# What the unit promises operators, line by line.
for line in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
            LimitNOFILE=1048576 Restart=on-failure EnvironmentFile=/etc/hub/hub.env \
            'ExecStart=/usr/local/bin/hub $HUB_OPTIONS' AmbientCapabilities= CapabilityBoundingSet=; do
  if ! grep -qxF -- "$line" "$here/hub.service"; then
    echo "FAIL: hub.service lacks the line $line"
    fail=1
  fi
done
# The capability to bind below 1024 is granted only by the drop-in.
if grep -q '^AmbientCapabilities=CAP_NET_BIND_SERVICE' "$here/hub.service" ||
   ! grep -qx 'AmbientCapabilities=CAP_NET_BIND_SERVICE' "$here/hub-tls.conf"; then
  echo "FAIL: CAP_NET_BIND_SERVICE must come from hub-tls.conf only"
  fail=1
fi
# No secret on the command line: the example keeps them in variables of their own.
if grep -E '^HUB_OPTIONS=.*--(token|turn-secret|anthropic-key)' "$here/hub.env.example"; then
  echo "FAIL: hub.env.example puts a secret on the command line"
  fail=1
fi
exit "$fail"
