-- Tables of the agent's three database files. Run on a connection to the
-- main (resident) file with the two others attached, e.g.:
--   sqlite3 -cmd "ATTACH 'quorvantel.db' AS nonresident" \
--           -cmd "ATTACH 'quorvantel-ipsetlists.db' AS ipsetlists" \
--           quorvantel-resident.db < schema.sql
-- Safe to run again: nothing that exists is changed. The files are left in
-- the default journal mode: the agent switches them to write-ahead logging
-- when it opens them, and files in that mode that were never opened cannot
-- even be read where the disk cannot be written.

BEGIN;

-- White, black and gray lists; one row per packed network and list.
CREATE TABLE IF NOT EXISTS main.iplist (
  id               INTEGER PRIMARY KEY,
  ip               TEXT    NOT NULL,
  listname         TEXT    NOT NULL,
  expiration       INTEGER,
  imported_from    TEXT,
  ctime            INTEGER,
  deep             INTEGER,
  comment          TEXT,
  country_id       TEXT,
  captcha_passed   INTEGER NOT NULL DEFAULT 0,
  manual           INTEGER NOT NULL DEFAULT 0,
  full_access      SMALLINT,
  auto_whitelisted SMALLINT,
  network_address  INTEGER NOT NULL,
  netmask          INTEGER NOT NULL,
  version          INTEGER NOT NULL,
  scope            TEXT,
  UNIQUE (network_address, netmask, version, listname)
);
CREATE INDEX IF NOT EXISTS main.iplist_listname_version ON iplist (listname, version);
CREATE INDEX IF NOT EXISTS main.iplist_scope ON iplist (scope);

CREATE TABLE IF NOT EXISTS main.ignore_list (
  id      INTEGER PRIMARY KEY,
  ip      TEXT    NOT NULL,
  version INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS main.remote_proxy_group (
  id      INTEGER PRIMARY KEY,
  name    TEXT,
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS main.remote_proxy (
  id       INTEGER PRIMARY KEY,
  network  TEXT    NOT NULL,
  group_id INTEGER NOT NULL REFERENCES remote_proxy_group (id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS main.whitelisted_crawler_domains (
  id     INTEGER PRIMARY KEY,
  domain TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS main.country (
  id   INTEGER PRIMARY KEY,
  code TEXT NOT NULL UNIQUE
);
-- No declared reference to country: a list row whose country is gone is
-- skipped by the readers, not refused.
CREATE TABLE IF NOT EXISTS main.country_list (
  id         INTEGER PRIMARY KEY,
  country_id INTEGER NOT NULL,
  listname   TEXT    NOT NULL
);

CREATE TABLE IF NOT EXISTS main.incident (
  id          INTEGER PRIMARY KEY,
  plugin      TEXT    NOT NULL,
  rule        TEXT    NOT NULL,
  timestamp   INTEGER NOT NULL,
  retries     INTEGER NOT NULL,
  severity    INTEGER DEFAULT 0,
  name        TEXT    NOT NULL,
  description TEXT    NOT NULL,
  abuser      TEXT    NOT NULL,
  domain      TEXT    NOT NULL,
  country_id  TEXT
);
CREATE INDEX IF NOT EXISTS main.incident_timestamp ON incident (timestamp);

-- Overflow store of the outbound message queue.
CREATE TABLE IF NOT EXISTS main.messages_to_send (
  id         INTEGER PRIMARY KEY,
  timestamp  REAL NOT NULL,
  message    BLOB NOT NULL,
  message_id TEXT,
  in_order   INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS main.messages_to_send_timestamp ON messages_to_send (timestamp);

CREATE TABLE IF NOT EXISTS main.blocked_port (
  id      INTEGER PRIMARY KEY,
  port    INTEGER NOT NULL,
  proto   TEXT    NOT NULL,
  comment TEXT,
  UNIQUE (port, proto)
);
CREATE TABLE IF NOT EXISTS main.ignored_by_port_proto (
  id              INTEGER PRIMARY KEY,
  port_proto_id   INTEGER NOT NULL REFERENCES blocked_port (id) ON DELETE CASCADE,
  ip              TEXT    NOT NULL,
  comment         TEXT,
  network_address INTEGER NOT NULL,
  netmask         INTEGER NOT NULL,
  version         INTEGER NOT NULL,
  country_id      TEXT,
  UNIQUE (port_proto_id, ip)
);

CREATE TABLE IF NOT EXISTS nonresident.disabled_rules (
  id      INTEGER PRIMARY KEY,
  plugin  TEXT NOT NULL,
  rule_id TEXT NOT NULL,
  UNIQUE (plugin, rule_id)
);
CREATE TABLE IF NOT EXISTS nonresident.disabled_rules_domains (
  id                  INTEGER PRIMARY KEY,
  disabled_rule_id_id INTEGER NOT NULL REFERENCES disabled_rules (id) ON DELETE CASCADE,
  domain              TEXT    NOT NULL
);

CREATE TABLE IF NOT EXISTS ipsetlists.iplistpurpose (
  iplist_id INTEGER NOT NULL,
  purpose   TEXT    NOT NULL,
  PRIMARY KEY (iplist_id, purpose)
);
CREATE TABLE IF NOT EXISTS ipsetlists.iplistrecord (
  iplist_id       INTEGER NOT NULL,
  network_address INTEGER NOT NULL,
  netmask         INTEGER NOT NULL,
  version         INTEGER NOT NULL,
  PRIMARY KEY (iplist_id, network_address, netmask, version)
);
CREATE INDEX IF NOT EXISTS ipsetlists.iplistrecord_version ON iplistrecord (iplist_id, version);

COMMIT;
