#!/usr/bin/env bash
# The one place that installs what the project needs to build, run and test,
# from Debian 12 packages only. Safe to run again. Prints nothing unless
# something fails; then it shows what the package tools said.
set -euo pipefail
quietly=(bash "$(dirname "$0")/quietly.sh")

packages=(
  # toolchain and test frameworks
  g++ cmake make ninja-build pkg-config git ca-certificates
  # the test command's check that every file compiles on its own
  python3
  # a linker several times faster than the default one on the large test programs
  lld
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libsqlite3-dev sqlite3 libyaml-cpp-dev nlohmann-json3-dev libsimdjson-dev
  libprotobuf-dev protobuf-compiler libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libcpp-httplib-dev prometheus-cpp-dev libssl-dev
  libmaxminddb-dev libnats-dev libbpf-dev libmnl-dev libmariadb-dev
  uuid-dev zlib1g-dev libre2-dev libgoogle-perftools-dev
  # the kernel IP sets' own library (the agent's ipset commands run in-process)
  libipset-dev
  # Unicode character data (what quoted texts print as they are)
  unicode-data
  # eBPF object build
  clang bpftool
  # real parts the tests drive
  nats-server mariadb-server iptables ipset conntrack iproute2 util-linux
  libmaxmind-db-writer-perl mmdb-bin gzip procps psmisc
  # test certificate authorities for the correlation channel's TLS tests
  openssl
  # a name server for the search-bot check's reverse and forward look-ups
  dnsmasq-base
  # the web server with its firewall module, for the audit-log sensor's test
  apache2 libapache2-mod-security2 curl
)

# The fuzz build (scripts/fuzz.sh) needs clang with libFuzzer; g++ builds the rest.
if [[ " $* " == *" --fuzz "* ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

# Benchmarks that set the agent beside a peer tool on the same input run it too.
if [[ " $* " == *" --bench "* ]]; then
  packages+=(fail2ban)
fi

# A package's state is the last word of its status ("hold ok installed",
# "install ok half-configured", "deinstall ok config-files"): what the
# administrator wants of it and whether it is held say nothing about whether
# it is there. Packages dpkg does not know are not listed.
declare -A state=()
while read -r name status; do
  state[$name]=${status##* }
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()  # not (fully) installed: apt-get installs or finishes them
absent=()   # no files of the package on the host before this run
for p in "${packages[@]}"; do
  s=${state[$p]-not-installed}
  [ "$s" = installed ] || missing+=("$p")
  case $s in not-installed | config-files) absent+=("$p") ;; esac
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  "${quietly[@]}" apt-get update
  "${quietly[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
# Tests start their own servers; the packaged ones must not hold ports or
# files. Only a service this run installed is stopped: one the host had
# before, held, half-configured or serving, is the host's own.
installed_now() { [[ " ${absent[*]-} " == *" $1 "* ]]; }
stop=()
installed_now mariadb-server && stop+=(mariadb)
installed_now nats-server && stop+=(nats-server)
installed_now apache2 && stop+=(apache2)
# The packaged fail2ban would ban on the host's own firewall; benchmarks run
# their own server with their own configuration.
installed_now fail2ban && stop+=(fail2ban)
if ((${#stop[@]})) && command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  systemctl disable --now "${stop[@]}" >/dev/null 2>&1 || true
fi
