/*
 * Holds the current strategy in memory and mirrors it on disk as empty marker files. Save sets the
 * value under mu_, then creates the marker that belongs to it and removes the other, or removes
 * both for a value that has none. The file work is done after mu_ is released, so readers do not
 * wait for the disk.
 */
#include "tarrowind/common/strategy/strategy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/oserror.h"

#include "tarrowind/logger/logger.h"

namespace tarrowind::common::strategy {
namespace {

std::optional<base::Error> CreateMarker(const std::string& path) {
  // O_TRUNC empties a marker that already exists, so old content does not survive a Save.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::Error e = base::PathError("open", path, errno);
    logger::S()->Infof("error there, {}", e);
    return e;
  }
  if (close(fd) != 0) return base::PathError("close", path, errno);
  return std::nullopt;
}

std::optional<base::Error> RemoveMarker(const std::string& path) {
  // A marker that is already gone counts as removed, so saving the same value twice succeeds.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::PathError("remove", path, errno);
  return std::nullopt;
}

}  // namespace

Strategy::Strategy(config::StrategyConfig cfg) : cfg_(std::move(cfg)), value_(kStrategyUnknown) {}

std::shared_ptr<Strategy> New(config::StrategyConfig cfg) { return std::make_shared<Strategy>(std::move(cfg)); }

common::StrategyType Strategy::Value() const {
  std::shared_lock lk(mu_);
  return value_;
}

bool Strategy::Equal(std::string_view value) const { return Value() == value; }

base::Status Strategy::Save(std::string_view value) {
  {
    std::unique_lock lk(mu_);
    value_ = std::string(value);
  }
  // Kept apart so that the second step runs even when the first fails, and the errors stay in step
  // order.
  std::optional<base::Error> first, second;
  if (value == kStrategyCSFCoop) {
    first = CreateMarker(cfg_.CSFCoopStrategyPath);
    second = RemoveMarker(cfg_.PrimaryIDSStrategyPath);
  } else if (value == kStrategyPrimaryIDS) {
    first = CreateMarker(cfg_.PrimaryIDSStrategyPath);
    second = RemoveMarker(cfg_.CSFCoopStrategyPath);
  } else {
    first = RemoveMarker(cfg_.CSFCoopStrategyPath);
    second = RemoveMarker(cfg_.PrimaryIDSStrategyPath);
  }
  std::vector<base::Error> errs;
  if (first) errs.push_back(*first);
  if (second) errs.push_back(*second);
  if (errs.empty()) return {};
  if (errs.size() == 1) return base::Fail(errs[0]);
  return base::Fail(base::Error::Join(std::move(errs)));
}

}  // namespace tarrowind::common::strategy
