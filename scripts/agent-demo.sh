#!/usr/bin/env bash
# Inside the sandbox: lay out the host files the agent expects, run Apache
# with ModSecurity whose audit log the agent follows, start the agent, attack
# the web server from a client in a network namespace of its own, show the
# client's address arriving in the agent's kernel sets and its traffic
# refused, then stop everything and show what the agent logged.
set -euo pipefail
src=$1 agent=$2 wafd=$3
server=192.0.2.1 client=192.0.2.77 clientns=qtel-demo-client
web=$(mktemp -d /tmp/qtel-demo-web-XXXXXX)
audit_log=/var/log/apache2/qtel-demo-modsec_audit.log
apache_pid= agent_pid= wafd_pid=

say() { printf '\n=== %s\n' "$*"; }
cleanup() {
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$wafd_pid" ] && kill -TERM "$wafd_pid" 2>/dev/null && wait "$wafd_pid" 2>/dev/null || true
  [ -n "$apache_pid" ] && kill -TERM "$apache_pid" 2>/dev/null && wait "$apache_pid" 2>/dev/null || true
  ip netns del "$clientns" 2>/dev/null || true
  rm -rf "$web"
}
trap cleanup EXIT

# The merged configuration: the example with the web shield on (an alert
# gray-lists the address; its web traffic goes to the web shield's ports),
# plus blocking by audit severity so that three high-severity incidents
# within a minute raise an alert.
sed '/^CALVERNET:/,/^[A-Z]/s/^  enable: false/  enable: true/' "$src/examples/quorvantel-merged.config" \
  >/etc/sysconfig/quorvantel/quorvantel-merged.config
cat >>/etc/sysconfig/quorvantel/quorvantel-merged.config <<'EOF'
MOD_SEC_BLOCK_BY_SEVERITY:
  enable: true
  severity_limit: 2
  max_incidents: 3
  check_period: 60
EOF
bash "$src/scripts/create-databases.sh" /var/quorvantel

# The attacker's side: a namespace of its own behind a veth pair.
ip netns add "$clientns"
ip link add qtel-demo-srv type veth peer name qtel-demo-cli
ip link set qtel-demo-cli netns "$clientns"
ip addr add "$server/24" dev qtel-demo-srv
ip link set qtel-demo-srv up
ip netns exec "$clientns" ip addr add "$client/24" dev qtel-demo-cli
ip netns exec "$clientns" ip link set qtel-demo-cli up
ip netns exec "$clientns" ip link set lo up

# Apache with ModSecurity and one rule of the product's own range.
mods=/usr/lib/apache2/modules
mkdir -p "$web/www" "$web/tmp" "$web/data" /var/log/apache2
chmod 755 "$web"
chmod 1777 "$web/tmp" "$web/data"
echo hello >"$web/www/index.html"
cat >"$web/httpd.conf" <<EOF
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule unique_id_module $mods/mod_unique_id.so
LoadModule security2_module $mods/mod_security2.so
ServerName waf.example.test
ServerRoot $web
Listen $server:80
PidFile $web/httpd.pid
ErrorLog $web/error.log
DocumentRoot $web/www
User www-data
Group www-data
<Directory $web/www>
  Require all granted
</Directory>
SecRuleEngine On
SecTmpDir $web/tmp
SecDataDir $web/data
SecAuditEngine RelevantOnly
SecAuditLogRelevantStatus "^(?:5|4(?!04))"
SecAuditLogParts ABIJDEFHZ
SecAuditLogType Serial
SecAuditLog $audit_log
SecRule REQUEST_URI "@beginsWith /wp-login.php" "id:33301,phase:1,deny,status:403,log,msg:'WordPress login brute force attempt',severity:2"
EOF
touch "$audit_log"
/usr/sbin/apache2 -f "$web/httpd.conf" -DFOREGROUND &
apache_pid=$!

fetch() {  # the HTTP status the client gets, 000 when nothing answers
  ip netns exec "$clientns" curl -s -o /dev/null -w '%{http_code}' --max-time "${2:-5}" "http://$server$1" || true
}
for _ in $(seq 50); do [ "$(fetch /index.html)" = 200 ] && break; sleep 0.2; done
say "the client reaches the web server: HTTP $(fetch /index.html)"

# The WAF daemon, the maker's program that knows the addresses always
# allowed, is not part of this repository; the agent treats its absence as
# "allowed" and would block nobody. A stand-in that knows no address:
"$wafd" &
wafd_pid=$!
for _ in $(seq 50); do [ -S /var/run/rovovazerarurod/iplist.sock ] && break; sleep 0.1; done

# The agent, told where this host's audit log is.
export QTEL_SENTRY_DSN=
# The web shield's user, which its installer makes; the agent gives it the
# web shield's event socket.
id quorvantel-calvernet >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin quorvantel-calvernet
# The broker's connect guard attaches to the host's root cgroup, which a
# sandboxed try-out must not touch.
export QTEL_NATS_BPF_GUARD=false
export QUORVANTEL_NOCP_MODSEC_AUDIT_LOG=$audit_log
export QTEL_SENSOR_MODSEC_ACCUMULATED_WAIT_INTERVAL=1s
"$agent" &
agent_pid=$!
for _ in $(seq 150); do
  grep -q "Message Bus started" /var/log/quorvantel/console.log 2>/dev/null && break
  sleep 0.2
done
ipt=
for _ in $(seq 300); do
  for t in iptables-nft iptables-legacy; do
    if $t -S INPUT 2>/dev/null | grep -q INPUT_quorvantel; then ipt=$t; break 2; fi
  done
  sleep 0.2
done
say "the agent is running; its chain hooked into INPUT ($ipt):"
[ -n "$ipt" ] && $ipt -S INPUT | grep quorvantel

say "the client attacks: five requests for /wp-login.php"
for _ in 1 2 3 4 5; do echo "HTTP $(fetch /wp-login.php)"; done

say "waiting for $client in the agent's sets"
found=
for _ in $(seq 300); do
  for set in qtel.ipv4.graylist qtel.ipv4.blacklist; do
    if ipset test "$set" "$client" 2>/dev/null; then found=$set; break 2; fi
  done
  sleep 0.2
done
if [ -n "$found" ]; then
  echo "$client is in $found:"
  ipset list "$found" | sed -n '/Members:/,$p'
  say "the client's new request now: HTTP $(fetch /index.html 3) (000: nothing answered; its web traffic goes to the web shield's port, and no web shield runs here)"
  [ -n "$ipt" ] && { echo "the agent's rules for the gray list:"; ${ipt}-save 2>/dev/null | grep -e 'graylist' || $ipt -S | grep graylist; }
else
  echo "$client did not arrive in the agent's sets"
fi

say "stopping the agent"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=
echo "--- /var/log/quorvantel/console.log"
cat /var/log/quorvantel/console.log 2>/dev/null || true
echo "--- tarrowind exited with status $status"
[ -n "$found" ] || exit 1
exit "$status"
