/*
 * Tests the mapping from errors to user lines. It checks a table of cases for friendlyError, the
 * lines reportError prints under different TAVRIK_DEBUG values, and how stationOpError names an
 * offline Station. Errors with a status are built through errs::FromStatus from bare numeric
 * codes, such as 14 for Unavailable, as the debug output shows.
 */
#include "cli/internal/cmdutil/errors.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

namespace tavrik {
namespace {

// Sets or clears TAVRIK_DEBUG for one case and clears it on destruction, so a value never carries
// into the next case or test.
struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value) {
      setenv("TAVRIK_DEBUG", value, 1);
    } else {
      unsetenv("TAVRIK_DEBUG");
    }
  }
  ~EnvGuard() { unsetenv("TAVRIK_DEBUG"); }
};

// Builds an error carrying a status with the given numeric code and message.
errs::Error status(int code, const std::string& msg) { return errs::FromStatus(code, msg); }

TEST(FriendlyError, ChoosesTheLine) {
  // Unavailable with a message containing "not connected", which isStationOffline treats as
  // offline.
  const errs::Error offline = status(14, "appliance not connected");
  struct Case {
    const char* name;
    errs::Error err;
    std::string want;
  } cases[] = {
      {"none", errs::Error(), ""},
      {"plain", errs::New("boom"), "boom"},
      {"user over offline cause",
       errs::Wrap("GpioService.ReadPin(x): ", errs::User("cannot open the UART", offline)),
       "cannot open the UART"},
      {"first user wins", errs::User("outer", errs::User("inner")), "outer"},
      {"offline unavailable", errs::Wrap("ListPins: ", offline),
       "cannot reach the station — it is offline"},
      {"offline not found", status(5, "tunnel not ready yet"),
       "cannot reach the station — it is offline"},
      {"offline failed precondition", status(9, "peer must handshake"),
       "cannot reach the station — it is offline"},
      {"marker with other code", status(2, "not connected"), "not connected"},
      {"unavailable without marker", status(14, "connection refused"), "connection refused"},
      {"deadline", status(4, "x"), "the request timed out — check your connection and try again"},
      {"permission needs",
       errs::Wrap("CreateRole: ", status(7, "this needs the role.edit permission")),
       "this needs the role.edit permission — ask an Admin of your organization for it"},
      {"permission other", status(7, "nope"),
       "not authorized — ask an Admin of your organization for access"},
      {"unimplemented", status(12, ""),
       "this cloud does not support that operation — it may need an upgrade"},
      {"unauthenticated", status(16, "bad token"),
       "not signed in — run 'tavrik auth login <server>'"},
      {"other code empty message", status(13, ""), ""},
      {"context deadline without status", errs::DeadlineExceeded(), "context deadline exceeded"},
  };
  // Each failure is tagged with the case name so the failing row is easy to find.
  for (const auto& c : cases) {
    EXPECT_EQ(friendlyError(c.err), c.want) << c.name;
  }
}

// The debug line appears only for a TAVRIK_DEBUG other than unset, "", "0" or "false" in any case,
// and only when it differs from the main line. So "yes" with a plain error still prints one line.
// The last case checks that control bytes in a cloud message are escaped on both lines.
TEST(ReportError, DebugLine) {
  const errs::Error st = status(14, "appliance not connected");
  const errs::Error wrapped = errs::Wrap("GpioService.ReadPin(dut): ", errs::User("sentence", st));
  struct Case {
    const char* env;
    errs::Error err;
    std::string want;
  } cases[] = {
      {nullptr, wrapped, "tavrik: sentence\n"},
      {"0", wrapped, "tavrik: sentence\n"},
      {"", wrapped, "tavrik: sentence\n"},
      {"FALSE", wrapped, "tavrik: sentence\n"},
      {"False", wrapped, "tavrik: sentence\n"},
      {"1", wrapped,
       "tavrik: sentence\ntavrik: debug: GpioService.ReadPin(dut): rpc error: code = Unavailable "
       "desc = appliance not connected\n"},
      {"yes", errs::New("same text"), "tavrik: same text\n"},
      {"1", status(16, "token expired"),
       "tavrik: not signed in — run 'tavrik auth login <server>'\n"
       "tavrik: debug: rpc error: code = Unauthenticated desc = token expired\n"},
      // What the cloud says reaches the terminal escaped on both lines.
      {"1", status(13, "bad\x1b]0;owned\x07 news\n"),
       "tavrik: bad\\x1b]0;owned\\a news\\n\n"
       "tavrik: debug: rpc error: code = Internal desc = bad\\x1b]0;owned\\a news\\n\n"},
  };
  for (const auto& c : cases) {
    // The guard lives for one iteration, so the variable is reset before the next case runs.
    EnvGuard env(c.env);
    std::ostringstream out;
    // debugFromEnvironment is read after the guard sets the variable, so each case sees its own
    // value.
    reportError(out, c.err, debugFromEnvironment());
    EXPECT_EQ(out.str(), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(StationOpError, NamesTheStation) {
  const errs::Error offline = status(14, "not connected");
  // The name is preferred over the id when both are given.
  auto e = stationOpError(offline, "7f00", "lab-3", "open the peripheral");
  EXPECT_EQ(friendlyError(e), "cannot open the peripheral — the station \"lab-3\" is offline");
  // A further wrap of the result still counts as that result under errs::Is.
  EXPECT_TRUE(errs::Is(errs::Wrap("x: ", e), e));
  // With no name, the id names the Station in the sentence.
  e = stationOpError(offline, "7f00", "", "list peripherals");
  EXPECT_EQ(friendlyError(e), "cannot list peripherals — the station \"7f00\" is offline");
  // No Station resolved: the general offline sentence.
  e = stationOpError(offline, "", "lab-3", "open the peripheral");
  EXPECT_EQ(friendlyError(e), "cannot reach the station — it is offline");
  const errs::Error other = status(14, "refused");
  // A failure without an offline marker comes back as the very error passed in, as sameAs checks.
  EXPECT_TRUE(stationOpError(other, "7f00", "lab-3", "x").sameAs(other));
  // No error in gives no error out.
  EXPECT_FALSE(stationOpError(errs::Error(), "7f00", "lab-3", "x"));
}

}  // namespace
}  // namespace tavrik
