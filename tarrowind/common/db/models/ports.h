/*
 * Models a blocked port and the networks exempt from it as shared records, with a plain pair of
 * port and protocol for reading back and for JSON. An exemption refers to its port by row id, so
 * the port has to be stored before the exemption can be linked to it.
 */
#pragma once
// Rows of blocked_port and ignored_by_port_proto, and the protocol word.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarrowind/common/ip/ip.h"

namespace tarrowind::common::db::models {

// "all", "tcp", "udp", or empty for anything else.
struct NetworkPort {
  std::string value;
  bool IsEmpty() const { return value.empty(); }
  const std::string& String() const { return value; }
  friend bool operator==(const NetworkPort&, const NetworkPort&) = default;
  // Ordering follows the text, so the empty word comes before "all", "tcp" and "udp".
  friend auto operator<=>(const NetworkPort&, const NetworkPort&) = default;
};
NetworkPort NewNetworkPort(std::string_view text);

struct PortProtoPair {
  int Port = 0;
  NetworkPort Proto;
  friend bool operator==(const PortProtoPair&, const PortProtoPair&) = default;
};
// The JSON library finds these two by argument-dependent look-up, so they must stay in the
// namespace of PortProtoPair.
void to_json(nlohmann::json& j, const PortProtoPair& p);
void from_json(const nlohmann::json& j, PortProtoPair& p);

struct BlockedPortModel;
using BlockedPortModelPtr = std::shared_ptr<BlockedPortModel>;

struct BlockedPortModel : std::enable_shared_from_this<BlockedPortModel> {
  int Port = 0;
  std::optional<std::string> Comment;
  NetworkPort Proto;

  BlockedPortModelPtr WithPort(int port);
  BlockedPortModelPtr WithNetworkPort(NetworkPort proto);
  BlockedPortModelPtr WithComment(std::string comment);
};
BlockedPortModelPtr NewBlockedPort();

struct IgnoredByPortProtoModel;
using IgnoredByPortProtoModelPtr = std::shared_ptr<IgnoredByPortProtoModel>;

struct IgnoredByPortProtoModel : std::enable_shared_from_this<IgnoredByPortProtoModel> {
  int64_t Id = 0;
  // The id of the blocked_port row; 0 until it is linked.
  int64_t PortProtoId = 0;
  std::string Ip;
  std::optional<std::string> Comment;
  // Deletes match on these packed numbers and the version, not on the text in Ip.
  int64_t NetworkAddress = 0;
  int64_t Netmask = 0;
  int Version = 0;
  std::optional<std::string> CountryId;

  IgnoredByPortProtoModelPtr WithComment(std::string comment);
  IgnoredByPortProtoModelPtr WithPortProtoId(int64_t id);
};
IgnoredByPortProtoModelPtr NewIgnoredByPortProtoModelFromPipnet(const ip::IPNetwork& n);

}  // namespace tarrowind::common::db::models
