/*
 * Keeps the plugin's state between runs in two small JSON files and reduces rows and texts to
 * IPv4/IPv6 flags. Both loaders refuse text that nests too deep before they parse it, and parse
 * without exceptions. They part ways on bad content: a sync point falls back to an empty object,
 * while the unapplied lists come back as an error for the caller to handle. Both savers hand
 * complete text to AtomicWriteFile.
 */
#include "tarrowind/plugins/remote_iplists/util/util.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>

#include <unistd.h>

#include <fmt/format.h>

#include "base/jsonlimit/jsonlimit.h"
#include "base/oserror.h"
#include "base/textfmt.h"
#include "tarrowind/logger/logger.h"
#include "tarrowind/plugins/feature_flags/flags.h"

namespace tarrowind::plugins::remoteiplists::util {
namespace {

using ojson = nlohmann::ordered_json;

// A Unix time as RFC 3339 in the host's time zone ("Z" for UTC).
std::string LocalRFC3339(double seconds) {
  // Fractions are cut toward zero, so 1700000000.9 shows as second 1700000000.
  std::time_t t = static_cast<std::time_t>(std::trunc(seconds));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // Seconds east of UTC. The sign is taken before the division, so that hours and minutes both
  // come out positive: -12600 gives "-", 3 and 30, written "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

std::string EncodeSyncPoint(const ojson& v) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD instead of making dump
  // throw.
  std::string raw = v.dump(-1, ' ', false, ojson::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  // These characters only occur inside strings, where the escapes mean the
  // same text.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are the UTF-8 bytes e2 80 a8 and e2 80 a9. The two extra steps here and
      // the loop's own one pass all three bytes, so none is copied after its escape.
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  out += '\n';
  return out;
}

SyncPoint SyncPoint::Load(const std::string& path) {
  SyncPoint sp;
  auto text = base::ReadRegularFile(path, serverapi::kMaxSyncPointBytes + 4096);
  if (!text) {
    if (base::IsErrno(text.error(), ENOENT)) return sp;
    logger::S()->Errorf("Failed to open sync point file: {}", text.error());
    return sp;
  }
  if (base::jsonlimit::TextTooDeep(*text)) {
    logger::S()->Errorf("Sync point is malformed, err={}. Resetting.", "json: exceeded max depth");
    return sp;
  }
  // With exceptions off, a syntax error gives a discarded value, which the next test catches.
  auto j = ojson::parse(*text, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) {
    logger::S()->Errorf("Sync point is malformed, err={}. Resetting.",
                        j.is_discarded() ? "invalid JSON" : "not a JSON object");
    return sp;
  }
  // A file holding null passes the test above without a log line and leaves the empty object in
  // place.
  if (j.is_object()) sp.Value = std::move(j);
  return sp;
}

void SyncPoint::Save(const std::string& path) const {
  std::string bytes;
  try {
    // A Value that is not an object is written as {}, so the file gets the shape that Load
    // accepts.
    bytes = EncodeSyncPoint(Value.is_object() ? Value : ojson::object());
  } catch (const std::exception& e) {
    logger::S()->Errorf("Failed to encode sync point: {}", e.what());
    return;
  }
  if (auto st = featureflags::AtomicWriteFile(path, bytes, 0600); !st)
    logger::S()->Errorf("Failed to create sync point file: {}", st.error());
}

std::string SyncPoint::Formatted() const {
  std::string out;
  if (!Value.is_object()) return out;
  // Gives a pointer into Value, or null when the key is missing or not a number; a timestamp sent
  // as a string therefore drops its part of the text.
  auto num = [&](const char* key) -> const ojson* {
    auto it = Value.find(key);
    return it != Value.end() && it->is_number() ? &*it : nullptr;
  };
  if (auto* v = num("timestamp_from_s")) out += " timestamp_from: " + LocalRFC3339(v->get<double>());
  if (auto* v = num("timestamp_to_s")) out += " timestamp_to: " + LocalRFC3339(v->get<double>());
  if (auto it = Value.find("sync_id"); it != Value.end() && it->is_string())
    out += " sync_id: " + it->get<std::string>();
  return out;
}

base::Result<std::set<int64_t>> LoadUnappliedLists(const std::string& path) {
  std::set<int64_t> ids;
  auto text = base::ReadRegularFile(path, 16 << 20);
  if (!text) {
    if (base::IsErrno(text.error(), ENOENT)) return ids;
    return base::Fail(text.error());
  }
  // Never written empty: a file with no list is removed.
  if (base::jsonlimit::TextTooDeep(*text)) return base::Fail(base::Errorf("{} nests too deep", base::Quote(path)));
  // Empty text does not parse, so an empty file is an error here and not an empty set.
  auto j = ojson::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return base::Fail(base::Errorf("{} is no JSON array", base::Quote(path)));
  for (const auto& v : j) {
    // One element that is not an integer fails the whole load, and no partial set is returned. The
    // offending value is clipped to keep the error short.
    if (!v.is_number_integer()) return base::Fail(base::Errorf("{} holds {}, no list id", base::Quote(path), base::ClipText(v.dump(), 32)));
    ids.insert(v.get<int64_t>());
  }
  return ids;
}

base::Status SaveUnappliedLists(const std::set<int64_t>& ids, const std::string& path) {
  if (ids.empty()) {
    // A file that is already gone counts as removed, so saving an empty set twice succeeds.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    auto err = base::PathError("remove", path, errno);
    logger::S()->Errorf("Failed to remove the file of remote lists left unapplied: {}", err);
    return base::Fail(err);
  }
  // The set becomes an array in ascending order without repeats: ids 7 and 3 give "[3,7]" and a
  // line feed.
  auto st = featureflags::AtomicWriteFile(path, ojson(ids).dump() + "\n", 0600, /*durable=*/false);
  if (!st) logger::S()->Errorf("Failed to write the remote lists left unapplied: {}", st.error());
  return st;
}

void IPVersions::Enable(int version) {
  if (version == 4) IPv4 = true;
  else if (version == 6) IPv6 = true;
  else logger::S()->Error("Wrong IP version called");
}

// A union: flags are only ever turned on, so the order of several calls does not matter.
void IPVersions::Apply(const IPVersions& o) {
  IPv4 = IPv4 || o.IPv4;
  IPv6 = IPv6 || o.IPv6;
}

std::vector<IPVersion> IPVersions::Iterate() const {
  std::vector<IPVersion> out;
  if (IPv4) out.emplace_back("ipv4");
  if (IPv6) out.emplace_back("ipv6");
  return out;
}

VersionMaps BuildVersionMaps(const std::vector<common::db::PurposeVersion>& rows) {
  VersionMaps m;
  for (const auto& r : rows) {
    // The first row of a purpose creates its entry with both flags off. Rows drop/4, drop/6 and
    // white/4 give drop both versions, white only IPv4, and All both.
    m.ByPurpose[r.Purpose].Enable(r.Version);
    m.All.Enable(r.Version);
  }
  return m;
}

IPVersions ProcessIPVersions(const std::vector<std::string>& texts) {
  IPVersions v;
  // Nothing is validated here, and no texts leave both flags off.
  for (const auto& t : texts) v.Enable(t.find(':') != std::string::npos ? 6 : 4);
  return v;
}

void IPSetDataToUpdate::Sort() {
  // Only the purpose is compared; the stable sort leaves pairs of the same purpose in the order
  // they were added.
  auto by_purpose = [](const PurposeVersionPair& a, const PurposeVersionPair& b) { return a.Purpose < b.Purpose; };
  std::stable_sort(IPSetSyncIPListIDsToDelete.begin(), IPSetSyncIPListIDsToDelete.end(), by_purpose);
  std::stable_sort(IPSetSyncIPListIDsToAdd.begin(), IPSetSyncIPListIDsToAdd.end(), by_purpose);
}

}  // namespace tarrowind::plugins::remoteiplists::util
