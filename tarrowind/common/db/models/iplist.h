#pragma once
// One row of the iplist table, with its constructors and chaining builders.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tarrowind/common/ip/ip.h"
#include "tarrowind/messages/messages.h"

namespace tarrowind::common::db::models {

using messages::IpListType;
using messages::ListScope;

struct IpListModel;
// Rows are shared: the storage functions return the very rows they were given.
using IpListModelPtr = std::shared_ptr<IpListModel>;

struct IpListModel : std::enable_shared_from_this<IpListModel> {
  std::string IpStr;
  IpListType ListName;
  std::optional<int64_t> Expiration;
  std::optional<std::string> ImportedFrom;
  std::optional<int64_t> Ctime;
  std::optional<int64_t> Deep;
  std::optional<std::string> Comment;
  std::optional<std::string> CountryId;
  int CaptchaPassed = 0;
  int Manual = 0;
  std::optional<int16_t> FullAccess;
  std::optional<int16_t> AutoWhitelisted;
  int64_t NetworkAddress = 0;
  int64_t Netmask = 0;
  int Version = 0;
  std::optional<ListScope> Scope;

  IpListModelPtr WithExpiration(int64_t v);
  IpListModelPtr WithDeep(int64_t v);
  IpListModelPtr WithScope(ListScope v);
  IpListModelPtr WithComment(std::string v);
  IpListModelPtr WithImportedFrom(std::string v);
  IpListModelPtr WithCaptchaPassed();
  IpListModelPtr WithManual();
  IpListModelPtr WithAutoWhitelisted();
  IpListModelPtr WithFullAccess();
};

IpListModelPtr NewIpListModelFromPipnet(const ip::IPNetwork& n, IpListType list);
// Fails with "invalid address %q" for text that is no address or network.
base::Result<IpListModelPtr> NewIpListModelFromStr(std::string_view text, IpListType list);

}  // namespace tarrowind::common::db::models
