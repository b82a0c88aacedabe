#pragma once
// Errors as values: a message, the causes it wraps, an identity for sentinel
// errors and an optional typed payload for kind checks. Copies share state,
// so a sentinel compared after wrapping is still itself.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);
  // A sentinel error for a function-local static reference. It is never
  // destroyed: an owner destroyed at exit, after the statics made later than
  // it, may still copy it or compare against it.
  static const Error& Sentinel(std::string message);

  const std::string& Message() const { return node_->message; }
  const std::string& what() const { return node_->message; }

  // True when this error or any error it wraps is `target` itself.
  bool Is(const Error& target) const;

  // The first payload of type T in this error's chain, or null.
  template <class T>
  const T* As() const {
    return static_cast<const T*>(FindPayload(std::type_index(typeid(T))));
  }

  // The errors this one wraps directly.
  const std::vector<Error>& Causes() const { return node_->causes; }

  // "<context>: <cause>", keeping the cause testable.
  static Error Wrap(const Error& cause, std::string_view context);
  // A message of the caller's own that still wraps `causes`.
  static Error WithCauses(std::string message, std::vector<Error> causes);
  // An error of kind T: As<T>() finds `payload` through any wrapping.
  template <class T>
  static Error Typed(std::string message, T payload, std::vector<Error> causes = {}) {
    Error e(std::move(message));
    auto node = std::make_shared<Node>(*e.node_);
    node->payload = std::make_shared<T>(std::move(payload));
    node->payload_type = std::type_index(typeid(T));
    node->causes = std::move(causes);
    e.node_ = std::move(node);
    return e;
  }
  // The messages joined by newlines; Is and As look into every part.
  static Error Join(std::vector<Error> errors);

  // Identity: equal only to itself and its copies, whatever the text.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
  };
  const void* FindPayload(std::type_index type) const;
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

namespace detail {
inline void CollectCauses(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<A>, Error>) out.push_back(a);
  CollectCauses(out, rest...);
}
}  // namespace detail

// Formats a message with {fmt}; every Error among the arguments is printed as
// its message and kept as a wrapped cause (what %w does).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  return Error::WithCauses(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
