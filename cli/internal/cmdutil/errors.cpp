/*
 * Turns errors into the one line printed for the user. friendlyError tries these in order: empty
 * for no error; the first user error's text; the plain text of an error with no status; the
 * offline sentence; a fixed sentence per status code; and finally the status message escaped for
 * the terminal. reportError prints that line and, in debug, the fuller underlying text when it
 * differs.
 */
#include "cli/internal/cmdutil/errors.h"

#include <cstdlib>
#include <ostream>

#include "common/pkg/textfmt/textfmt.h"

namespace tavrik {

namespace {

constexpr int kNotFound = 5;
constexpr int kDeadlineExceeded = 4;
constexpr int kPermissionDenied = 7;
constexpr int kFailedPrecondition = 9;
constexpr int kUnimplemented = 12;
constexpr int kUnavailable = 14;
constexpr int kUnauthenticated = 16;

// Substrings of a status message that mark the station as unreachable. They are only checked for
// the NotFound, FailedPrecondition and Unavailable codes.
const char* const kOfflineMarkers[] = {"not connected", "tunnel not ready", "must handshake"};

std::optional<std::string> fixedSentence(const errs::Status& st) {
  switch (st.code) {
    case kDeadlineExceeded:
      return "the request timed out — check your connection and try again";
    case kPermissionDenied:
      // rfind at position 0 is a prefix test. A message such as "this needs the role.edit
      // permission" is kept and extended; any other denial gets the general sentence.
      if (st.message.rfind("this needs the ", 0) == 0) {
        return textfmt::terminalSafe(st.message) + " — ask an Admin of your organization for it";
      }
      return "not authorized — ask an Admin of your organization for access";
    case kUnimplemented:
      return "this cloud does not support that operation — it may need an upgrade";
    case kUnauthenticated:
      return "not signed in — run 'tavrik auth login <server>'";
    default:
      return std::nullopt;
  }
}

}  // namespace

// Returns the same static object on each call.
const errs::Error& quietExit() {
  static const errs::Error err = errs::New("exit status set by the command");
  return err;
}

bool debugFromEnvironment() {
  const char* env = std::getenv("TAVRIK_DEBUG");
  if (env == nullptr) return false;
  std::string v(env);
  if (v.empty() || v == "0") return false;
  return !textfmt::equalFold(v, "false");
}

std::optional<errs::Status> grpcStatus(const errs::Error& err) { return errs::FindStatus(err); }

bool isStationOffline(const errs::Error& err) {
  auto st = grpcStatus(err);
  if (!st) return false;
  if (st->code != kNotFound && st->code != kFailedPrecondition && st->code != kUnavailable) {
    return false;
  }
  for (const char* marker : kOfflineMarkers) {
    if (st->message.find(marker) != std::string::npos) return true;
  }
  return false;
}

errs::Error stationOpError(const errs::Error& err, const std::string& id, const std::string& name,
                           const std::string& operation) {
  if (!err) return {};
  // Without a Station id, or for a failure that is not offline, the error passes through
  // unchanged. Otherwise the original stays the cause of the new user error.
  if (id.empty() || !isStationOffline(err)) return err;
  return errs::User("cannot " + operation + " — the station " +
                        textfmt::quote(name.empty() ? id : name) + " is offline",
                    err);
}

std::string friendlyError(const errs::Error& err) {
  if (!err) return "";
  if (auto user = errs::FirstUser(err)) return user->text();
  auto st = grpcStatus(err);
  if (!st) return err.text();
  if (isStationOffline(err)) return "cannot reach the station — it is offline";
  if (auto sentence = fixedSentence(*st)) return *sentence;
  return textfmt::terminalSafe(st->message);
}

std::string underlyingText(const errs::Error& err) {
  std::string text = err.text();
  auto user = errs::FirstUser(err);
  // With no user error, or one without a cause, there is nothing to unfold.
  if (!user || !user->unwrap()) return text;
  const std::string msg = user->text();
  auto pos = text.find(msg);
  if (pos == std::string::npos) return text;
  // Recurses on the cause, so nested user errors are unfolded too. For example, "ReadPin(dut):
  // sentence" whose cause is an Unavailable status becomes "ReadPin(dut): rpc error: code =
  // Unavailable desc = …".
  return text.replace(pos, msg.size(), underlyingText(user->unwrap()));
}

void reportError(std::ostream& w, const errs::Error& err, bool debug) {
  const std::string line = friendlyError(err);
  w << "tavrik: " << line << "\n";
  if (debug) {
    const std::string detail = textfmt::terminalSafe(underlyingText(err));
    // The debug line is skipped when it would repeat the main line, as for a plain error whose
    // text is already shown.
    if (!detail.empty() && detail != line) w << "tavrik: debug: " << detail << "\n";
  }
  w.flush();
}

}  // namespace tavrik
