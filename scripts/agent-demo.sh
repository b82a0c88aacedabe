#!/usr/bin/env bash
# Inside the sandbox: lay out the host files the agent expects, start it,
# let it run, stop it, and show what it logged.
set -euo pipefail
src=$1 agent=$2
cp "$src/examples/quorvantel-merged.config" /etc/sysconfig/quorvantel/quorvantel-merged.config
if [ -f "$src/tarrowind/common/db/schema.sql" ]; then
  bash "$src/scripts/create-databases.sh" /var/quorvantel
fi
export QTEL_SENTRY_DSN=
# The web shield's user, which its installer makes; the agent gives it the
# web shield's event socket.
id quorvantel-calvernet >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin quorvantel-calvernet
# The broker's connect guard attaches to the host's root cgroup, which a
# sandboxed try-out must not touch.
export QTEL_NATS_BPF_GUARD=false
"$agent" &
pid=$!
sleep "${QTEL_RUN_SECONDS:-5}"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
echo "--- /var/log/quorvantel/console.log"
cat /var/log/quorvantel/console.log 2>/dev/null || true
echo "--- tarrowind exited with status $status"
exit "$status"
