#!/usr/bin/env bash
# Checks which services scripts/install-deps.sh stops, with the package and
# service tools replaced by stand-ins that record what they are asked.
# Runs inside scripts/sandbox-run.sh, which gives it a /run of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
cat >"$fake/dpkg-query" <<'STUB'
#!/usr/bin/env bash
# Every package is installed except those listed in FAKE_MISSING.
pkg=${!#}
[[ " $FAKE_MISSING " == *" $pkg "* ]] && exit 1
printf 'install ok installed'
STUB
cat >"$fake/apt-get" <<'STUB'
#!/usr/bin/env bash
exit 0
STUB
cat >"$fake/systemctl" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$FAKE_LOG"
STUB
chmod +x "$fake"/*
mkdir -p /run/systemd/system

fail=0
check() {  # missing packages, arguments, what systemctl must have been asked (empty: nothing)
  local log="$fake/log"
  rm -f "$log"
  FAKE_MISSING=$1 FAKE_LOG=$log PATH="$fake:$PATH" bash "$here/install-deps.sh" $2
  local got=""
  [ -f "$log" ] && got=$(cat "$log")
  if [ "$got" != "$3" ]; then
    echo "missing '$1', args '$2': systemctl asked '$got', want '$3'" >&2
    fail=1
  fi
}
check "" "" ""
check "nats-server" "" "disable --now nats-server"
check "mariadb-server apache2 cmake" "" "disable --now mariadb apache2"
check "fail2ban" "--bench" "disable --now fail2ban"
check "" "--bench" ""
exit $fail
