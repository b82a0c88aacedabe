#!/usr/bin/env bash
# Creates the agent's three database files from the project's schema, as the
# product's installer does on real hosts. Safe to run again.
# Usage: scripts/create-databases.sh [DIRECTORY]   (default /var/quorvantel)
set -euo pipefail
dir=${1:-/var/quorvantel}
schema="$(cd "$(dirname "$0")/.." && pwd)/tarrowind/common/db/schema.sql"
mkdir -p "$dir"
# They hold attackers' addresses, incidents and queued reports: only the
# agent reads them. SQLite gives the -wal and -shm files the mode of their
# database file.
umask 077
sqlite3 -cmd "ATTACH '$dir/quorvantel.db' AS nonresident" \
        -cmd "ATTACH '$dir/quorvantel-ipsetlists.db' AS ipsetlists" \
        "$dir/quorvantel-resident.db" < "$schema" >/dev/null
chmod 0600 "$dir/quorvantel-resident.db" "$dir/quorvantel.db" "$dir/quorvantel-ipsetlists.db"
