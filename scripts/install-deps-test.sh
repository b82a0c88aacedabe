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
# Every package is installed except those listed in FAKE_MISSING (unknown to
# dpkg), FAKE_HELD, FAKE_HALF and FAKE_REMOVED (each in that state).
status=0
for pkg in "${@:3}"; do
  if [[ " $FAKE_MISSING " == *" $pkg "* ]]; then
    echo "dpkg-query: no packages found matching $pkg" >&2
    status=1
  elif [[ " ${FAKE_HELD-} " == *" $pkg "* ]]; then echo "$pkg hold ok installed"
  elif [[ " ${FAKE_HALF-} " == *" $pkg "* ]]; then echo "$pkg install ok half-configured"
  elif [[ " ${FAKE_REMOVED-} " == *" $pkg "* ]]; then echo "$pkg deinstall ok config-files"
  else echo "$pkg install ok installed"
  fi
done
exit $status
STUB
cat >"$fake/apt-get" <<'STUB'
#!/usr/bin/env bash
[ "$1" = install ] && echo "${@:4}" >>"$FAKE_APT_LOG"
exit 0
STUB
cat >"$fake/systemctl" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$FAKE_LOG"
STUB
chmod +x "$fake"/*
mkdir -p /run/systemd/system

fail=0
# missing packages, arguments, what systemctl must have been asked (empty:
# nothing), and, when given, what apt-get must have been asked to install.
# FAKE_HELD, FAKE_HALF and FAKE_REMOVED pass through from the caller.
check() {
  local log="$fake/log" apt="$fake/apt"
  rm -f "$log" "$apt"
  FAKE_MISSING=$1 FAKE_LOG=$log FAKE_APT_LOG=$apt PATH="$fake:$PATH" bash "$here/install-deps.sh" $2
  local got="" installed=""
  [ -f "$log" ] && got=$(cat "$log")
  [ -f "$apt" ] && installed=$(cat "$apt")
  if [ "$got" != "$3" ]; then
    echo "missing '$1', args '$2': systemctl asked '$got', want '$3'" >&2
    fail=1
  fi
  if [ $# -ge 4 ] && [ "$installed" != "$4" ]; then
    echo "missing '$1', args '$2': apt-get installed '$installed', want '$4'" >&2
    fail=1
  fi
}
check "" "" "" ""
check "nats-server" "" "disable --now nats-server" "nats-server"
check "mariadb-server apache2 cmake" "" "disable --now mariadb apache2"
check "fail2ban" "--bench" "disable --now fail2ban"
check "" "--bench" ""
# The host's own services: held ones are installed and left alone; a
# half-configured one is finished by apt-get but not stopped.
FAKE_HELD="nats-server mariadb-server" check "" "" "" ""
FAKE_HALF="apache2" check "" "" "" "apache2"
FAKE_HELD="apache2" FAKE_HALF="mariadb-server" check "nats-server" "" "disable --now nats-server" \
  "nats-server mariadb-server"
# Removed with its configuration kept: its files come with this run.
FAKE_REMOVED="mariadb-server" check "" "" "disable --now mariadb" "mariadb-server"
exit $fail
