#!/usr/bin/env bash
# scripts/setup against a package manager that holds Debian's lock: it waits, saying so, a bounded time, and
# gives up on any other failure at once. apt-get, dpkg-query and sudo are stand-ins on PATH that play a
# busy lock; the script runs from a scratch copy of the tree whose npm packages count as installed.
set -euo pipefail
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/tree/scripts" "$scratch/bin"
cp "$source_dir/scripts/setup" "$scratch/tree/scripts/setup"
echo 'some-missing-package' > "$scratch/tree/scripts/apt-packages.txt"
for project in ui tests/fake-service; do
  mkdir -p "$scratch/tree/$project/node_modules"
  echo '{}' > "$scratch/tree/$project/package-lock.json"
  touch -d '1 minute' "$scratch/tree/$project/node_modules/.package-lock.json"
done

cat > "$scratch/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat > "$scratch/bin/sudo" <<'STUB'
#!/bin/sh
exec "$@"
STUB
# Fails with the lock message while the count of busy calls lasts, then answers; every call is logged.
cat > "$scratch/bin/apt-get" <<'STUB'
#!/bin/sh
echo "$*" >> "$APT_LOG"
if [ "$APT_FAILURE" = other ]; then echo "E: Unable to locate package some-missing-package" >&2; exit 100; fi
busy=$(cat "$APT_BUSY")
if [ "$busy" -gt 0 ]; then
  echo $((busy - 1)) > "$APT_BUSY"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
  exit 100
fi
STUB
chmod +x "$scratch/bin/"*

failures=0
# name, busy calls, other failure, wait limit (s), expected exit (0 or "fails"), text expected, text not expected
run_case() {
  local name=$1 busy=$2 failure=$3 limit=$4 expected=$5 wanted=$6 unwanted=$7 output status=0
  : > "$scratch/apt.log"
  echo "$busy" > "$scratch/busy"
  output=$(PATH="$scratch/bin:$PATH" APT_LOG="$scratch/apt.log" APT_BUSY="$scratch/busy" APT_FAILURE="$failure" \
           KELVANE_APT_LOCK_WAIT="$limit" KELVANE_APT_LOCK_RETRY=1 timeout 60 "$scratch/tree/scripts/setup" 2>&1) || status=$?
  local ok=1
  if [ "$expected" = 0 ] && [ "$status" -ne 0 ]; then ok=0; fi
  if [ "$expected" = fails ] && [ "$status" -eq 0 ]; then ok=0; fi
  grep -qF -- "$wanted" <<< "$output" || ok=0
  if [ -n "$unwanted" ] && grep -qF -- "$unwanted" <<< "$output"; then ok=0; fi
  if [ "$ok" -eq 1 ]; then
    echo "ok: $name"
  else
    echo "FAILED: $name (exit $status)"
    echo "$output" | sed 's/^/  | /'
    echo "  apt-get calls:"; sed 's/^/  | /' "$scratch/apt.log"
    failures=$((failures + 1))
  fi
}

run_case 'a lock freed after two tries: waits, says so, installs' 2 '' 30 0 \
  "[setup] another package manager holds Debian's package lock; waiting for it (at most 30 s)" ''
if [ "$(tail -1 "$scratch/apt.log")" != "install -y -qq --no-install-recommends some-missing-package" ]; then
  echo "FAILED: the install did not follow the wait"; failures=$((failures + 1))
fi
run_case 'a lock that stays held: gives up after the limit' 1000 '' 2 fails \
  "[setup] Debian's package lock still held after 2 s; giving up" ''
run_case 'another failure: no wait, fails at once' 0 other 30 fails \
  'E: Unable to locate package some-missing-package' 'waiting for it'
if [ "$(wc -l < "$scratch/apt.log")" -ne 1 ]; then echo "FAILED: a failure other than the lock was tried again"; failures=$((failures + 1)); fi

exit "$failures"
