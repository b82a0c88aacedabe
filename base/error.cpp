/*
 * Builds errors as trees of nodes linked by their causes. Message and causes are filled in while
 * the new error is still private to its maker; Is and FindPayload then search depth first, the
 * error itself before its causes.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  std::const_pointer_cast<Node>(node_)->message = std::move(message);
}

const Error& Error::Sentinel(std::string message) {
  // Deliberately never freed; the static reference keeps it reachable.
  return *new Error(std::move(message));
}

bool Error::Is(const Error& target) const {
  if (node_ == target.node_) return true;
  for (const auto& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

const void* Error::FindPayload(std::type_index type) const {
  if (node_->payload && node_->payload_type == type) return node_->payload.get();
  for (const auto& c : node_->causes)
    if (const void* p = c.FindPayload(type)) return p;
  return nullptr;
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  return WithCauses(fmt::format("{}: {}", context, cause.Message()), {cause});
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  Error e(std::move(message));
  std::const_pointer_cast<Node>(e.node_)->causes = std::move(causes);
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  std::string msg;
  for (size_t i = 0; i < errors.size(); ++i) {
    // Goes between messages only: "a" and "b" give two lines, and an empty list gives an empty
    // message without causes.
    if (i) msg += '\n';
    msg += errors[i].Message();
  }
  return WithCauses(std::move(msg), std::move(errors));
}

}  // namespace base
