/*
 * Tests the shell listing helpers against hand-built session summaries. It covers ordering by
 * opening time, choosing a shell by number, naming openers, formatting ages, and building rows and
 * table cells. The shell helper sets only the id, an image derived from the id and the opening
 * time, so each test reads results back by id through ids. Expectations are full message strings,
 * so any change of wording in pickShell must be matched here.
 */
#include "cli/cmd/tavrik/shell/shells.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tavrik/v1/admin_service.pb.h"

namespace tavrik {
namespace {

namespace ap = tavrik::appliance::v1;
using namespace std::chrono_literals;

// Every other field stays at its default, so state is the zero enum value and the opener id is
// empty unless a test sets them.
ap::ShellSessionSummary shell(const std::string& id, int64_t openedAt, int32_t nanos = 0) {
  ap::ShellSessionSummary s;
  s.mutable_handle()->set_id(id);
  s.set_image("img-" + id);
  s.mutable_opened_at()->set_seconds(openedAt);
  s.mutable_opened_at()->set_nanos(nanos);
  return s;
}

// Keeps the ids in the order given, so a whole ordering can be compared as one vector.
std::vector<std::string> ids(const std::vector<ap::ShellSessionSummary>& shells) {
  std::vector<std::string> out;
  for (const auto& s : shells) out.push_back(s.handle().id());
  return out;
}

TEST(ListOrder, OldestFirstAndEqualTimesKeepTheStationsOrder) {
  google::protobuf::RepeatedPtrField<ap::ShellSessionSummary> shells;
  // Opened at 10:00, 09:00, 09:00 again, and 09:00 and a half second.
  *shells.Add() = shell("ten", 36000);
  *shells.Add() = shell("nine-a", 32400);
  *shells.Add() = shell("nine-b", 32400);
  *shells.Add() = shell("nine-half", 32400, 500000000);
  *shells.Add() = shell("unset", 0);
  // "unset" has time 0 and so comes first. nine-a and nine-b share 32400s and must stay in
  // insertion order, while nine-half's nanos put it after both.
  EXPECT_EQ(ids(listOrder(shells)),
            (std::vector<std::string>{"unset", "nine-a", "nine-b", "nine-half", "ten"}));
}

TEST(PickShell, ByNumberOrTheOnlyOne) {
  const std::vector<ap::ShellSessionSummary> two = {shell("a", 1), shell("b", 2)};
  const std::vector<ap::ShellSessionSummary> one = {shell("a", 1)};
  struct Case {
    const char* name;
    std::vector<ap::ShellSessionSummary> shells;
    std::vector<std::string> args;
    std::string verb;
    std::string want;  // the id, or the error
  };
  // The tail shared by every bad-number case; it ends in 2 because these cases pick from two
  // shells.
  const std::string notANumber = " is not a shell number — 'tavrik shell list' numbers them 1 to 2";
  const Case cases[] = {
      {"the first of two", two, {"1"}, "join", "a"},
      {"the second of two", two, {"2"}, "close", "b"},
      {"a sign is allowed", two, {"+2"}, "join", "b"},
      {"the only one without a number", one, {}, "join", "a"},
      {"none open, no number",
       {},
       {},
       "join",
       "no shells are open on station \"lab-01\" — run 'tavrik shell' to open one"},
      {"none open, whatever the number",
       {},
       {"7"},
       "close",
       "no shells are open on station \"lab-01\" — run 'tavrik shell' to open one"},
      {"zero", two, {"0"}, "join", "\"0\"" + notANumber},
      {"past the end", two, {"3"}, "join", "\"3\"" + notANumber},
      {"negative", two, {"-1"}, "join", "\"-1\"" + notANumber},
      {"a word", two, {"first"}, "join", "\"first\"" + notANumber},
      {"blanks around", two, {" 1"}, "join", "\" 1\"" + notANumber},
      {"beyond 64 bits",
       two,
       {"99999999999999999999"},
       "join",
       "\"99999999999999999999\"" + notANumber},
      {"outside text quoted", two, {"\x1b[2J"}, "join", "\"\\x1b[2J\"" + notANumber},
      {"several, no number, to close",
       two,
       {},
       "close",
       "2 shells are open on station \"lab-01\" — give the number of the one to close, from "
       "'tavrik shell list'"},
      {"several, no number, to join",
       two,
       {},
       "join",
       "2 shells are open on station \"lab-01\" — give the number of the one to join, from "
       "'tavrik shell list'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the station label lab-01, which appears quoted in the expected messages.
    auto got = pickShell(c.shells, c.args, c.verb, "lab-01");
    if (got) {
      EXPECT_EQ(got->handle().id(), c.want);
    } else {
      // Each failure must be a user error, not only carry the expected text.
      EXPECT_TRUE(got.error().isUser());
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

// Checks the cause kept under the user message: unwrap reaches the parse error, which tells a
// non-number apart from an overflow.
TEST(PickShell, ABadNumberKeepsWhyItDoesNotParse) {
  const std::pair<std::string, std::string> cases[] = {
      {"x1", "\"x1\" is not a whole number"},
      {"1.5", "\"1.5\" is not a whole number"},
      {"99999999999999999999", "\"99999999999999999999\" is out of range"},
  };
  for (const auto& [arg, why] : cases) {
    auto got = pickShell({shell("a", 1)}, {arg}, "join", "lab-01");
    ASSERT_FALSE(got) << arg;
    // A number with a decimal point fails as not whole, while an all-digit number too large for 64
    // bits fails as out of range.
    EXPECT_EQ(got.error().unwrap().text(), why);
  }
}

TEST(MemberLabel, TheFirstNameThatIsSet) {
  struct Case {
    const char* name;
    std::string display, given, family, username, email;
    std::string want;
  };
  // Each case clears one more field than the one before it, so each row shows which fallback takes
  // over. The last row shows that an entirely empty record yields "".
  const Case cases[] = {
      {"display name first", "Ana P.", "Ana", "Pérez", "ana", "ana@example.com", "Ana P."},
      {"given and family name", "", "Ana", "Pérez", "ana", "ana@example.com", "Ana Pérez"},
      {"given name alone, trimmed", "", "Ana", "", "ana", "", "Ana"},
      {"family name alone, trimmed", "", "", "Pérez", "", "", "Pérez"},
      {"user name", "", "", "", "ana", "ana@example.com", "ana"},
      {"e-mail", "", "", "", "", "ana@example.com", "ana@example.com"},
      {"nothing", "", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::User u;
    u.set_display_name(c.display);
    u.set_given_name(c.given);
    u.set_family_name(c.family);
    u.set_username(c.username);
    u.set_email(c.email);
    EXPECT_EQ(memberLabel(u), c.want);
  }
}

// u-1 has an id but no name field set, so memberLabel gives "" and the map leaves it out.
TEST(MemberLabels, LeavesOutUsersWithoutAName) {
  google::protobuf::RepeatedPtrField<v1::User> users;
  users.Add()->set_user_id("u-1");
  v1::User* ana = users.Add();
  ana->set_user_id("u-2");
  ana->set_username("ana");
  EXPECT_EQ(memberLabels(users), (std::map<std::string, std::string>{{"u-2", "ana"}}));
}

TEST(ShellAge, MinutesThenHoursAndMinutes) {
  struct Case {
    std::chrono::seconds age;
    std::string want;
  };
  // Covers the edges of each band: 59s is still just now, 59min59s truncates to 59m, and exactly
  // 1h shows a zero minute part.
  const Case cases[] = {
      {-5s, "just now"}, {0s, "just now"}, {59s, "just now"},
      {60s, "1m"},       {5min, "5m"},     {59min + 59s, "59m"},
      {1h, "1h0m"},      {61min, "1h1m"},  {26h + 3min + 59s, "26h3m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    EXPECT_EQ(shellAge(c.age), c.want);
  }
}

TEST(ShellRows, NamesOpenersAndStates) {
  ap::ShellSessionSummary privileged = shell("a", 1000);
  privileged.set_image("ubuntu:26.04");
  privileged.set_privileged(true);
  privileged.set_opened_by_user_id("u-1");
  privileged.set_state(ap::SHELL_SESSION_STATE_RUNNING);
  ap::ShellSessionSummary starting = shell("b", 2000);
  starting.set_opened_by_user_id("u-9");
  starting.set_state(ap::SHELL_SESSION_STATE_STARTING);
  ap::ShellSessionSummary odd = shell("c", 3000);
  // Seven is a state value that stateText has no case for, which exercises the unknown fallback.
  odd.set_state(static_cast<ap::ShellSessionState>(7));
  const auto rows = shellRows({privileged, starting, odd}, {{"u-1", "Ana"}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Number, 1);
  EXPECT_EQ(rows[0].OpenedBy, "Ana");
  EXPECT_EQ(rows[0].State, "running");
  EXPECT_EQ(rows[1].Number, 2);
  // u-9 is not in the names map, so the fallback phrase is used.
  EXPECT_EQ(rows[1].OpenedBy, "another member");
  EXPECT_EQ(rows[1].State, "starting");
  // odd has no opener id at all; the empty id also misses the map.
  EXPECT_EQ(rows[2].OpenedBy, "another member");
  EXPECT_EQ(rows[2].State, "unknown");

  // now is 4000s past the epoch. Row 0, opened at 1000, is 3000s old and shows 50m; row 2, opened
  // at 3000, is 1000s old, which truncates to 16m.
  const auto cells = shellTableRows(rows, std::chrono::system_clock::time_point(4000s));
  // The privileged flag is appended to the image, and the watcher count left at its default shows
  // as 0.
  EXPECT_EQ(cells[0], (std::vector<std::string>{"1", "ubuntu:26.04 (privileged)", "Ana", "50m", "0",
                                                "running"}));
  EXPECT_EQ(cells[2][3], "16m");
}

}  // namespace
}  // namespace tavrik
