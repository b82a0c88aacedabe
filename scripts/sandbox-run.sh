#!/usr/bin/env bash
# Runs a command as root in private network and mount namespaces, with fresh
# empty directories over the product's fixed paths, so that trying the agent
# out never touches the host's firewall or files.
# Usage: scripts/sandbox-run.sh COMMAND [ARGS...]
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "sandbox-run: must run as root" >&2; exit 1; }
exec unshare -m -n -- bash -c '
set -euo pipefail
mount --make-rprivate /
root=$(mktemp -d /tmp/qtel-run-XXXXXX)
mount -t tmpfs -o mode=0755 tmpfs "$root"
for d in etc var; do
  mkdir -p "$root/$d-upper" "$root/$d-work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$root/$d-upper,workdir=$root/$d-work" "/$d"
done
n=0
for p in /run /var/log/quorvantel /var/quorvantel /etc/sysconfig/quorvantel /etc/quorvantel /etc/csf; do
  mkdir -p "$root/fresh$n" "$p"
  mount --bind "$root/fresh$n" "$p"
  n=$((n+1))
done
ip link set lo up
"$@"
' sandbox-run "$@"
