// Error values: a chain of causes, returned up to main instead of thrown.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace errs {

// An RPC status carried by an error of the chain.
struct Status {
  int code = 0;
  std::string message;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text, as the error prints.
  std::string text() const;
  // The next error of the chain; none at its end.
  Error unwrap() const;

  // This link's own properties (not the chain's).
  bool isUser() const;
  std::optional<Status> ownStatus() const;

  // Identity of a link: sentinels compare equal only to themselves.
  bool sameAs(const Error& other) const { return node_ && node_ == other.node_; }

  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

 private:
  std::shared_ptr<const Node> node_;
};

// A plain error with the given text.
Error New(std::string text);
// before + cause's text + after; unwraps to cause, so Is sees cause's chain.
Error Wrap(std::string before, Error cause, std::string after = {});
// A message meant for the user as it stands, with an optional cause.
Error User(std::string message, Error cause = {});
// An RPC status error; prints as "rpc error: code = <Name> desc = <message>".
Error FromStatus(int code, std::string message);

// Sentinels of call contexts.
const Error& DeadlineExceeded();  // "context deadline exceeded"
const Error& Canceled();          // "context canceled"

// Whether target is a link of err's chain (by identity).
bool Is(const Error& err, const Error& target);
// The first user error of the chain.
std::optional<Error> FirstUser(const Error& err);
// The first RPC status of the chain.
std::optional<Status> FindStatus(const Error& err);

// Name of an RPC status code as gRPC prints it ("DeadlineExceeded").
std::string CodeName(int code);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace errs
