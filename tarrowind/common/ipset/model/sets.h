#pragma once
// The single-set kinds filled from the agent's tables and from the host, and
// the IPSets collection that keeps them in step.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarrowind/common/ipset/model/model.h"

namespace tarrowind::common::db {
class Database;
class DB;
}  // namespace tarrowind::common::db
namespace tarrowind::common::ipecho {
class IPEchoAPI;
}

namespace tarrowind::common::ipset::model {

// The shape every single-set kind shares: a hash:net set named by the naming
// rule, created with "-exist" and filled in one restore batch.
class SingleIPSet : public IPSetRestorable {
 public:
  std::string GetName(Protocol p) const override;
  // The entries the kind would add now.
  base::Result<int64_t> Count(Protocol p) const override;
  base::Status CreateWithName(const std::string& name, Protocol p) override;
  // Adds the kind's entries for the family to the set of that name; only adds.
  base::Status RestoreWithName(const std::string& name, Protocol p) override;

  const std::string& OwnNamePart() const { return own_part_; }
  int64_t MaxElem() const { return max_elem_; }
  int64_t Capacity() const override { return max_elem_; }

 protected:
  SingleIPSet(std::string own_part, int64_t max_elem) : own_part_(std::move(own_part)), max_elem_(max_elem) {}
  // Takes one entry and the Unix time it ends in the set (0: it stays).
  class Add {
   public:
    template <class F>
    Add(F&& f) : f_(std::forward<F>(f)) {}
    void operator()(std::string_view entry, int64_t timeout = 0) const { f_(entry, timeout); }

   private:
    std::function<void(std::string_view, int64_t)> f_;
  };
  // Hands every entry of the family to `add`, each checked (CheckEntry)
  // already; a source failure ends the walk and is returned.
  virtual base::Status ForEachEntry(Protocol p, const Add& add) const = 0;

 private:
  // Adds the entries to the set `name`, up to the set's size (the rest is
  // logged); `created` is the definition the set was just created with, if
  // it was.
  base::Status Fill(const std::string& name, Protocol p, const libipset::HashSet* created);

  std::string own_part_;
  int64_t max_elem_;
};

// --- list-table sets ------------------------------------------------------------

inline constexpr int64_t kIplistMaxElem = 2000000;

// The live networks of one list of the iplist table, read through the read
// handle of the database. An entry whose row expires carries the time the
// row has left, so that a refill ends it when the row ends, as the block
// that wrote the row did. Its count is what a fill adds, not the table's
// rows: a row the fill refuses would otherwise keep the set outdated at
// every sync.
class IplistIPSet : public SingleIPSet {
 public:
  IplistIPSet(db::Database& database, std::string list_type, bool full_access);
  base::Result<bool> IsEnabled() const override { return true; }
  const std::string& ListType() const { return list_type_; }
  bool IsFullAccess() const { return full_access_; }
  // Whether the kernel set holds exactly the entries of the live rows, each
  // with the time its row has left (give or take the time the comparison
  // takes); a missing set holds none. Equal counts do not show a block and
  // an unblock that both never reached the set, nor a timeout that a later
  // block of the address extended. It takes no slot: entries that blocks and
  // unblocks change meanwhile are left out.
  base::Result<bool> MatchesRows(Protocol p) const;

 protected:
  base::Status ForEachEntry(Protocol p, const Add& add) const override;

 private:
  db::Database* db_;
  std::string list_type_;
  bool full_access_;
};

// "GRAY" -> "graylist", "BLACK" -> "blacklist", "WHITE" -> "whitelist" or
// "whitelist.full_access", "GRAY_SPLASHSCREEN" -> "graysplashlist"; any other
// type is a programming error (std::logic_error).
std::string IplistTypeToIpsetName(std::string_view list_type, bool full_access);

class IplistIPSetWhite : public IplistIPSet {
 public:
  explicit IplistIPSetWhite(db::Database& d);
};
class IplistIPSetBlack : public IplistIPSet {
 public:
  explicit IplistIPSetBlack(db::Database& d);
};
class IplistIPSetWhiteFullAccess : public IplistIPSet {
 public:
  explicit IplistIPSetWhiteFullAccess(db::Database& d);
};
// Wanted while the web shield is on and not broken.
class IplistIPSetGray : public IplistIPSet {
 public:
  explicit IplistIPSetGray(db::Database& d);
  base::Result<bool> IsEnabled() const override;
};
// Wanted while the web shield and its splash screen are on and it is not broken.
class IplistIPSetGraySplashscreen : public IplistIPSet {
 public:
  explicit IplistIPSetGraySplashscreen(db::Database& d);
  base::Result<bool> IsEnabled() const override;
};

// --- ignore-list and remote-proxy sets ------------------------------------------------

inline constexpr int64_t kIgnoreMaxElem = 100000;
inline constexpr int64_t kRemoteProxyMaxElem = 100000;

struct IPSetDBOptsData {
  std::shared_ptr<db::DB> db;  // the read-write handle unless an option replaces it
};
using DBOption = Option<IPSetDBOptsData>;

// The addresses and networks of ignore_list for the family.
class IPSetIgnore : public SingleIPSet {
 public:
  explicit IPSetIgnore(std::shared_ptr<db::DB> db);
  base::Result<bool> IsEnabled() const override { return true; }

 protected:
  base::Status ForEachEntry(Protocol p, const Add& add) const override;

 private:
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<IPSetIgnore> NewIPSetIgnore(std::initializer_list<DBOption> opts = {});

// The networks of the enabled remote-proxy groups; wanted while the web
// shield is enabled.
class IPSetRemoteProxy : public SingleIPSet {
 public:
  explicit IPSetRemoteProxy(std::shared_ptr<db::DB> db);
  base::Result<bool> IsEnabled() const override;

 protected:
  base::Status ForEachEntry(Protocol p, const Add& add) const override;

 private:
  std::shared_ptr<db::DB> db_;
};
std::shared_ptr<IPSetRemoteProxy> NewIPSetRemoteProxy(std::initializer_list<DBOption> opts = {});

// --- host-address allow set --------------------------------------------------------------

inline constexpr int64_t kHostIPsMaxElem = 100000;
inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";

// The host's own addresses: those of its interfaces (IPv6 as /64), its
// public address as the echo endpoint reports it (IPv6 as /64), and its name
// servers. The source is the live host, so the expected count is -1 and the
// set is refilled at every outdated-set check.
class IPSetWhitelistHostIPs : public SingleIPSet {
 public:
  explicit IPSetWhitelistHostIPs(std::shared_ptr<ipecho::IPEchoAPI> echo);
  base::Result<int64_t> Count(Protocol) const override { return -1; }
  base::Result<bool> IsEnabled() const override { return true; }

 protected:
  base::Status ForEachEntry(Protocol p, const Add& add) const override;

 private:
  std::shared_ptr<ipecho::IPEchoAPI> echo_;
};

// --- the IPSets collection --------------------------------------------------------------

class IPSets : public IPSetCollection {
 public:
  explicit IPSets(std::vector<IPSetRestorablePtr> members) : members_(std::move(members)) {}
  // The members whose IsEnabled answers true, in order (a failing one is not wanted).
  std::vector<IPSetRestorablePtr> GetAllIpsets() const override;
  std::vector<IPSetRestorablePtr> GetMemberIpsets() const override { return members_; }
  IPSetCountList GetIpsetsCount(Protocol p) const override;
  // Restore of every wanted member, going on after a failure; the failures
  // come back joined, one line each.
  base::Status Restore(Protocol p) const;
  const std::vector<IPSetRestorablePtr>& Members() const { return members_; }

 private:
  std::vector<IPSetRestorablePtr> members_;
};

// The IPSets collection of the agent, over the process-wide database; the
// host-address set asks the echo endpoint under `api_url`.
std::shared_ptr<IPSets> NewIPSets(const std::string& api_url);

}  // namespace tarrowind::common::ipset::model
