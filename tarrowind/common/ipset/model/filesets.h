#pragma once
// The set kinds filled from files: the per-country sets from the country
// subnet files, the administrator's custom allow and block lists, and the
// static allow lists the product delivers with their index.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/ipset/model/model.h"
#include "tarrowind/common/ipset/model/sets.h"

namespace tarrowind::common::ipset::model {

// --- country sets ------------------------------------------------------------------

inline constexpr int64_t kCountryMaxElem = 524288;
inline constexpr const char* kCountrySubnetsDir = "/var/quorvantel/files/geo/v1";
// "qtel.ipv4.country-" leaves 13 characters of ipset's 31 to the code.
inline constexpr size_t kMaxCountryCodeLength = 13;

// A country code goes into a file path and a set name only when it is
// letters and digits and short enough for the set name; anything else is
// refused with an error naming it.
base::Status CheckCountryCode(std::string_view code);

// Country code (as in the file's name, case kept) -> path, from subnet files
// named "...-<code>.txt"; a later path replaces an earlier one of the same
// code. A name of another form fails the whole call.
base::Result<std::map<std::string, std::string>> GetSubnetsFromFilePaths(const std::vector<std::string>& paths);

// Walks the entries of a subnets file with their versions ("ipv4", "ipv6"),
// in file order; false from `fn` stops. Any line that is no entry a set can
// hold fails the reading: a half-read country is never applied.
base::Status IpsForCountry(const std::string& path,
                           const std::function<bool(const std::string& entry, const std::string& version)>& fn);

struct IPSetCountrySingleOptsData {
  std::string subnetsFile;
};
using CountrySingleOption = Option<IPSetCountrySingleOptsData>;
CountrySingleOption WithSubnetsFile(std::string path);

// One country's networks of the family, from its subnets file.
class IPSetCountrySingle : public SingleIPSet {
 public:
  IPSetCountrySingle(std::string code, std::string subnets_file);
  base::Result<int64_t> Count(Protocol p) const override;
  base::Result<bool> IsEnabled() const override { return true; }
  base::Status Create(Protocol p) override;
  const std::string& CountryCode() const { return code_; }
  const std::string& SubnetsFile() const { return subnets_file_; }

 protected:
  base::Status ForEachEntry(Protocol p, const Add& add) const override;

 private:
  std::string code_;
  std::string subnets_file_;
};
// The default file is "<kCountrySubnetsDir>/CountrySubnets-<code>.txt", code
// as given. Fails for a code that CheckCountryCode refuses.
base::Result<std::shared_ptr<IPSetCountrySingle>> NewIPSetCountrySingle(std::string code,
                                                                        std::initializer_list<CountrySingleOption> opts = {});

struct IPSetCountryOptsData {
  std::shared_ptr<db::DB> db;                           // the read-write handle unless replaced
  std::map<std::string, std::string> countrySubnets;    // code -> subnets file
};
using CountryOption = Option<IPSetCountryOptsData>;
CountryOption WithCountrySubnets(std::map<std::string, std::string> subnets);

// One set per family for every country that the country lists name.
class IPSetCountry : public IPSetCollection {
 public:
  IPSetCountry(std::shared_ptr<db::DB> db, std::map<std::string, std::string> subnets);
  // The countries' sets in row order; a country that stands in two lists is
  // listed twice. A refused code is logged and left out.
  std::vector<IPSetRestorablePtr> GetAllIpsets() const override;
  IPSetCountList GetIpsetsCount(Protocol p) const override;
  // Refills every country's set through a temporary set and a swap, stopping
  // at the first failure.
  base::Status Reset(Protocol p) const;

 private:
  base::Result<std::vector<std::string>> Codes() const;
  base::Result<std::shared_ptr<IPSetCountrySingle>> Single(const std::string& code) const;
  std::shared_ptr<db::DB> db_;
  std::map<std::string, std::string> subnets_;
};
std::shared_ptr<IPSetCountry> NewIPSetCountry(std::initializer_list<CountryOption> opts = {});

// --- custom-list sets ---------------------------------------------------------------

inline constexpr int64_t kCustomMaxElem = 524288;

// Walks the accepted entries of the directory's "*.txt" files for version
// 4 or 6, file by file in name order; false from `fn` stops. Never fails:
// unreadable files and bad lines are logged and skipped.
void IterateCustomListDir(const std::string& directory, int version, const std::function<bool(const std::string&)>& fn);

// The administrator's list files of one directory; "whitelist" or "blacklist".
class IPSetCustom : public SingleIPSet {
 public:
  IPSetCustom(std::string type, std::string directory);
  base::Result<int64_t> Count(Protocol p) const override;
  base::Result<bool> IsEnabled() const override { return true; }
  // Creates the set first (so Restore also creates a missing custom set),
  // then adds the entries.
  base::Status RestoreWithName(const std::string& name, Protocol p) override;
  const std::string& Type() const { return type_; }
  const std::string& Directory() const { return directory_; }

 protected:
  base::Status ForEachEntry(Protocol p, const Add& add) const override;

 private:
  std::string type_;
  std::string directory_;
};
// "/etc/quorvantel/<type>"
std::string CustomListDirectory(std::string_view type);
class IPSetCustomWhite : public IPSetCustom {
 public:
  IPSetCustomWhite();
};
class IPSetCustomBlack : public IPSetCustom {
 public:
  IPSetCustomBlack();
};

// --- static allow-list sets ------------------------------------------------------------

inline constexpr int64_t kStaticMaxElem = 100000;

struct IPSetStaticOptsData {
  std::string whitelistFilesPath;
};
using StaticOption = Option<IPSetStaticOptsData>;
StaticOption WithWhitelistFilesPath(std::string path);

// A static allow list of the product: the distinct entries of the files that
// the directory's index names and the kind selects.
class IPSetStaticFiles : public SingleIPSet {
 public:
  enum class Selection { kAllButOwn, kProxyGroup, kOwnOnly };
  IPSetStaticFiles(std::string own_part, std::string directory, Selection selection);
  // The distinct entries of the family; none while the directory holds no
  // index yet. Fails when the index cannot be read or parsed; a selected
  // file that cannot be read is logged and counts nothing.
  base::Result<int64_t> Count(Protocol p) const override;
  base::Result<bool> IsEnabled() const override { return true; }
  const std::string& Directory() const { return directory_; }

 protected:
  // An unreadable or malformed index fails the fill, so that a refill keeps
  // the entries the live set holds. A listed file that is missing or
  // unreadable is logged by name and left out: the set is filled with the
  // rest. No index at all is an empty list: the set is made empty and filled
  // once the files arrive.
  base::Status ForEachEntry(Protocol p, const Add& add) const override;

 private:
  // Entry text -> version.
  base::Result<std::map<std::string, std::string>> Load() const;
  std::string directory_;
  Selection selection_;
};

// Every listed file but the product's own list.
class IPSetStatic : public IPSetStaticFiles {
 public:
  explicit IPSetStatic(std::string directory);
};
// The listed files of the group "proxy"; wanted while the web shield and its
// known-proxies support are on.
class IPSetStaticRemoteProxy : public IPSetStaticFiles {
 public:
  explicit IPSetStaticRemoteProxy(std::string directory);
  base::Result<bool> IsEnabled() const override;
};
// The product's own list "quorvantel.txt".
class IPSetQTELStatic : public IPSetStaticFiles {
 public:
  explicit IPSetQTELStatic(std::string directory);
};
std::shared_ptr<IPSetStatic> NewIPSetStatic(std::initializer_list<StaticOption> opts = {});
std::shared_ptr<IPSetStaticRemoteProxy> NewIPSetStaticRemoteProxy(std::initializer_list<StaticOption> opts = {});
std::shared_ptr<IPSetQTELStatic> NewIPSetQTELStatic(std::initializer_list<StaticOption> opts = {});

}  // namespace tarrowind::common::ipset::model
