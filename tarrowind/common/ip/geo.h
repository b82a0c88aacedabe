#pragma once
// Country look-up in the GeoLite2 country database. Every look-up checks
// the file's status, so a replaced or rewritten database takes effect at
// once; the open database is kept while the file stays the same.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarrowind::common::ip {

class GeoGetterAPI {
 public:
  virtual ~GeoGetterAPI() = default;
  // The GeoNames identifier of the address's country; none when the
  // database is unreadable, the address unknown or the identifier zero.
  virtual std::optional<uint64_t> GetCountryCode(const std::vector<uint8_t>& address) const = 0;
};

class GeoGetter : public GeoGetterAPI {
 public:
  explicit GeoGetter(std::string db_path);
  ~GeoGetter() override;
  std::optional<uint64_t> GetCountryCode(const std::vector<uint8_t>& address) const override;
  const std::string& Path() const { return path_; }

 private:
  struct Opened;
  // The database as the file now is; none when the file is missing or not
  // a regular file.
  std::shared_ptr<const Opened> Current() const;

  std::string path_;
  mutable std::mutex mu_;
  // Kept while the file keeps its identity: opening and reading the
  // database's metadata cost several system calls and a walk of the file's
  // end, and incidents ask once or more per attacker.
  mutable std::shared_ptr<const Opened> opened_;
};

std::shared_ptr<GeoGetter> NewGeoIPLookup(std::string db_path);

}  // namespace tarrowind::common::ip
