/*
 * Implements the error chain: each Error shares an immutable Node, made once by New, Wrap, User or
 * FromStatus, whose cause links to the next error. text builds the printed form from the head link
 * and recurses only through Wrapped links. Is, FirstUser and FindStatus follow unwrap down the
 * chain until an empty Error ends it.
 */
#include "common/pkg/errs/errs.h"

namespace errs {

// One link of the chain. Which fields mean anything depends on kind, and cause stays empty for
// Plain and Status links, so the chain ends there.
struct Error::Node {
  enum class Kind { Plain, Wrapped, User, Status };
  Kind kind = Kind::Plain;
  std::string text;   // Plain: whole text; User: message; Status: message
  std::string after;  // Wrapped: text after the cause
  Error cause;
  int code = 0;
};

namespace {

std::shared_ptr<const Error::Node> make(Error::Node n) {
  return std::make_shared<const Error::Node>(std::move(n));
}

}  // namespace

std::string CodeName(int code) {
  static const char* const names[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The table is indexed by the code itself: 4 gives DeadlineExceeded, while 99, past the 17
  // names, gives Code(99).
  if (code >= 0 && code < static_cast<int>(sizeof(names) / sizeof(names[0]))) return names[code];
  return "Code(" + std::to_string(code) + ")";
}

std::string Error::text() const {
  if (!node_) return "";
  switch (node_->kind) {
    case Node::Kind::Plain:
    case Node::Kind::User:
      // A User link prints its own message only; its cause stays reachable through unwrap but
      // stays out of the text.
      return node_->text;
    case Node::Kind::Wrapped:
      return node_->text + node_->cause.text() + node_->after;
    case Node::Kind::Status:
      return "rpc error: code = " + CodeName(node_->code) + " desc = " + node_->text;
  }
  return node_->text;
}

Error Error::unwrap() const { return node_ ? node_->cause : Error(); }

bool Error::isUser() const { return node_ && node_->kind == Node::Kind::User; }

std::optional<Status> Error::ownStatus() const {
  if (!node_ || node_->kind != Node::Kind::Status) return std::nullopt;
  return Status{node_->code, node_->text};
}

Error New(std::string text) {
  Error::Node n;
  n.text = std::move(text);
  return Error(make(std::move(n)));
}

Error Wrap(std::string before, Error cause, std::string after) {
  Error::Node n;
  n.kind = Error::Node::Kind::Wrapped;
  n.text = std::move(before);
  n.after = std::move(after);
  n.cause = std::move(cause);
  return Error(make(std::move(n)));
}

Error User(std::string message, Error cause) {
  Error::Node n;
  n.kind = Error::Node::Kind::User;
  n.text = std::move(message);
  n.cause = std::move(cause);
  return Error(make(std::move(n)));
}

Error FromStatus(int code, std::string message) {
  Error::Node n;
  n.kind = Error::Node::Kind::Status;
  n.code = code;
  n.text = std::move(message);
  return Error(make(std::move(n)));
}

// A function-local static makes one Node for the whole program, so sameAs and Is match this
// sentinel and no other error with the same text.
const Error& DeadlineExceeded() {
  static const Error e = New("context deadline exceeded");
  return e;
}

const Error& Canceled() {
  static const Error e = New("context canceled");
  return e;
}

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.unwrap()) {
    if (e.sameAs(target)) return true;
  }
  return false;
}

std::optional<Error> FirstUser(const Error& err) {
  for (Error e = err; e; e = e.unwrap()) {
    if (e.isUser()) return e;
  }
  return std::nullopt;
}

std::optional<Status> FindStatus(const Error& err) {
  for (Error e = err; e; e = e.unwrap()) {
    if (auto s = e.ownStatus()) return s;
  }
  return std::nullopt;
}

}  // namespace errs
