/*
 * Turns JSON values into one fixed text form, takes the checksum of that form, writes files by
 * temporary file and rename, and answers flag lookups from a shared snapshot. The writers and the
 * checksum meet in EncodeJSON, so two files that hold the same flags in different layouts give the
 * same MD5. Lookups go through LoadSnapshot, which keeps one immutable snapshot in an atomic
 * pointer and rereads the JSON file after 30 seconds. The checksum bypasses that snapshot and
 * reads its file on each call.
 */
#include "tarrowind/plugins/feature_flags/flags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/jsonlimit/jsonlimit.h"
#include "base/oserror.h"
#include "tarrowind/common/feature_flag_names.h"

namespace tarrowind::plugins::featureflags {
namespace {

void EncodeString(std::string& out, std::string_view s) { base::jsonlimit::AppendJSONString(out, s); }

// A number as a double in its shortest form, exponent notation only for
// very small and very large magnitudes.
void EncodeNumber(std::string& out, double f) {
  // JSON has no spelling for infinity or NaN, so both become null.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double abs = std::fabs(f);
  // Zero is excluded because it is below 1e-6 yet must print as plain "0". The upper bound belongs
  // to the exponent form: 1e21 prints as 1e+21, while 123456789012345678901 still prints in full.
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // The shortest digits that read back as the same number, placed by hand
  // in plain notation: a large integer prints with zeros after them.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  int exponent = std::stoi(sci.substr(e + 1));
  std::string mantissa = sci.substr(0, e);
  bool neg = !mantissa.empty() && mantissa[0] == '-';
  if (neg) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string s;
  if (exp) {
    s = sci;
    size_t n = s.size();
    // to_chars pads the exponent to two digits, so 1e-7 arrives as "1e-07" and loses that zero
    // here. Positive exponents need no such step, since they start at 21 in this branch.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return;
  }
  if (neg) s += '-';
  // Three placements follow. 0.000001 has digits "1" and point -5, giving "0." plus five zeros
  // plus "1". 123456789012345678901 has 17 digits and point 21, so four zeros are appended:
  // 123456789012345680000. 1.5 has digits "15" and point 1, so the dot goes after the first digit.
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    s += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    s += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    s += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  out += s;
}

// Recursive writer behind EncodeJSON. `depth` is the level of the value being written; its
// children sit at depth + 1 and its closing bracket returns to depth.
void Encode(std::string& out, const nlohmann::json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent == 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers also pass through double, so 12345678901234567890 prints as 12345678901234567000.
      // Changing this would change the bytes the checksum is taken over.
      EncodeNumber(out, v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      EncodeString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      // Empty arrays and objects return before any newline is written, so they stay "[]" and "{}"
      // even when indenting.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Encode(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // std::map: ascending byte order
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        EncodeString(out, k);
        out += indent ? ": " : ":";
        Encode(out, e, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
  }
}

nlohmann::json SortedParams(const Params& params) {
  nlohmann::json out = nlohmann::json::object();
  // The binding copies each entry, so sorting the texts leaves the caller's map as it was.
  for (auto [k, texts] : params) {
    std::sort(texts.begin(), texts.end());
    out[k] = texts;
  }
  return out;
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  // Two digits per byte keep leading zeros, so the 16 bytes of an MD5 give 32 characters.
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Decoded JSON, or null when the text is not one JSON value.
std::optional<nlohmann::json> Decode(std::string_view text) {
  // The depth check runs before the parser, and it also bounds the recursion of Encode on the
  // decoded value.
  if (base::jsonlimit::TextTooDeep(text)) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Built by one thread, then published as const and never changed, so readers can use it without a
// lock. `data` stays empty when the file gave no usable array or object.
struct Snapshot {
  std::optional<nlohmann::json> data;  // flag name to value
  std::set<std::string> mqtt_tracked_methods;
  std::chrono::steady_clock::time_point loaded_at;
};

constexpr auto kSnapshotLifetime = std::chrono::seconds(30);
std::atomic<std::shared_ptr<const Snapshot>> g_snapshot;
std::mutex g_refresh_mu;

bool Fresh(const std::shared_ptr<const Snapshot>& s) {
  return s && std::chrono::steady_clock::now() - s->loaded_at < kSnapshotLifetime;
}

std::shared_ptr<const Snapshot> LoadSnapshot() {
  if (auto s = g_snapshot.load(); Fresh(s)) return s;
  std::lock_guard lk(g_refresh_mu);
  // Second look under the lock: threads that waited while another one refreshed find its snapshot
  // here and don't read the file again.
  if (auto s = g_snapshot.load(); Fresh(s)) return s;
  auto snap = std::make_shared<Snapshot>();
  // Stamped even if the read below fails, so a missing or broken file is also remembered for 30
  // seconds instead of being retried on each lookup.
  snap->loaded_at = std::chrono::steady_clock::now();
  auto text = base::ReadRegularFile(kJSONFlagsPath, 16 << 20);
  std::optional<nlohmann::json> root;
  if (text && text->size() <= (16u << 20)) root = Decode(*text);
  if (root) {
    if (root->is_object()) {
      // An object with a "flags" array lists the names that are on, and each becomes true. In any
      // other object the members themselves are the flags and keep their values. Repeated names
      // collapse into one key.
      if (auto it = root->find("flags"); it != root->end() && it->is_array()) {
        nlohmann::json m = nlohmann::json::object();
        for (const auto& e : *it)
          if (e.is_string()) m[e.get<std::string>()] = true;
        snap->data = std::move(m);
      } else {
        snap->data = *root;
      }
    } else if (root->is_array()) {
      nlohmann::json m = nlohmann::json::object();
      for (const auto& e : *root)
        if (e.is_string()) m[e.get<std::string>()] = true;
      snap->data = std::move(m);
    }
    auto params = ParamsFromRoot(*root);
    if (auto it = params.find("mqtt_tracked_methods"); it != params.end())
      snap->mqtt_tracked_methods.insert(it->second.begin(), it->second.end());
  }
  std::shared_ptr<const Snapshot> out = std::move(snap);
  // Callers still holding the previous snapshot keep it alive through their own pointer.
  g_snapshot.store(out);
  return out;
}

}  // namespace

std::string EncodeJSON(const nlohmann::json& v, int indent) {
  std::string out;
  Encode(out, v, indent, 0);
  return out;
}

std::string SyncResponseFileJSONBytes(std::vector<std::string> names, const Params& params) {
  std::sort(names.begin(), names.end());
  nlohmann::json j = nlohmann::json::object();
  j["flags"] = names;
  j["params"] = SortedParams(params);
  return EncodeJSON(j, 2);
}

// Skips wrong shapes instead of failing: {"n":[1,2],"m":[]} yields no parameters, because n has no
// strings and m is empty.
Params ParamsFromRoot(const nlohmann::json& root) {
  Params out;
  if (!root.is_object()) return out;
  auto it = root.find("params");
  if (it == root.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_array()) continue;
    std::vector<std::string> texts;
    for (const auto& e : v)
      if (e.is_string()) texts.push_back(e.get<std::string>());
    if (!texts.empty()) out[k] = std::move(texts);
  }
  return out;
}

std::string CanonicalJSONBytes(const nlohmann::json& root) {
  auto names = common::FlagNamesOn(root);
  auto params = ParamsFromRoot(root);
  // Without parameters the canonical form is the bare array of names, so
  // {"flags":["b","a"],"params":{}} becomes the array of "a" and "b". Switching to the object form
  // would change the checksum of every such file.
  if (params.empty()) return EncodeJSON(nlohmann::json(names), 2);
  nlohmann::json j = nlohmann::json::object();
  j["flags"] = names;
  j["params"] = SortedParams(params);
  return EncodeJSON(j, 2);
}

std::string SyncChecksumHexFromDisk(const std::string& path) {
  auto text = base::ReadRegularFile(path, 16 << 20);
  if (!text || text->size() > (16u << 20)) return "";
  auto root = Decode(*text);
  if (!root) return "";
  return Md5Hex(CanonicalJSONBytes(*root));
}

base::Status AtomicWriteFile(const std::string& path, std::string_view bytes, unsigned mode, bool durable) {
  std::filesystem::path target(path);
  // The temporary file sits beside the target because rename can't replace a file across file
  // systems. mkostemp fills in the X characters in place, so `tmpl` then holds the real name.
  std::string tmpl = (target.parent_path() / (target.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", tmpl, errno));
  auto fail = [&](const char* op) {
    // errno is saved first, since close and unlink may overwrite it.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return base::Fail(base::PathError(op, tmpl, err));
  };
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may take only part of the bytes, so the loop resumes after what was accepted.
    done += static_cast<size_t>(n);
  }
  // mkostemp creates the file with mode 0600. The final mode is set before the rename, so the
  // target never appears with the narrower one, and fchmod ignores the umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (durable && ::fsync(fd) != 0) return fail("sync");
  int rc = ::close(fd);
  // Marks the descriptor as gone, so that `fail` doesn't close it a second time.
  fd = -1;
  if (rc != 0) return fail("close");
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return base::Fail(base::Errorf("rename {} {}: {}", tmpl, path, base::ErrnoError(err)));
  }
  return {};
}

base::Status WritePlainEnabledNamesFile(const std::string& path, const std::vector<std::string>& names) {
  std::string body;
  for (const auto& n : names) body += n + "\n";
  return AtomicWriteFile(path, body, 0644);
}

// Only a JSON boolean overrides `def`. A name absent from a list of enabled flags therefore gives
// `def`, not false, and so does a value such as 0 or "x".
bool IsEnabled(std::string_view name, bool def) {
  auto s = LoadSnapshot();
  if (!s->data || !s->data->is_object()) return def;
  auto it = s->data->find(std::string(name));
  if (it == s->data->end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

std::set<std::string> MQTTTrackedMethods() { return LoadSnapshot()->mqtt_tracked_methods; }

void ForgetFlagsSnapshotForTests() { g_snapshot.store(nullptr); }

}  // namespace tarrowind::plugins::featureflags
