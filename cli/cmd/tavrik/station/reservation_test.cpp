/*
 * Checks the reservation helpers of the station commands case by case against exact strings:
 * timeout and answer parsing, the reserve flag rules and the chosen action, the waiting reserve
 * loop, durations and times, and the holder, sentence, status and print views. The loop tests
 * drive reserveUntilHeld with ReserveScript, which stands in for both the ReserveAppliance call
 * and the retry pause and counts each of them. The time tests run in the InZone fixture, which
 * pins the zone to UTC and fixes the current instant, so formatted local times and relative
 * phrases come out the same on any machine.
 */
#include "cli/cmd/tavrik/station/reservation.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <sstream>

#include "testing/time_zone_test.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(IdleTimeout, Parses) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
    std::string wantErr;
  };
  // The expected error texts are built from a shared prefix or suffix plus the quoted input, so
  // each case only states the text it fed in.
  const std::string bad = "--timeout takes a duration such as 30m or 2h, or never, not ";
  const std::string shortRest =
      " is shorter than a second: give at least 1s, or never to keep the Station until you free it";
  // Fractions are cut to whole seconds, so 1.5s and 1500ms both give 1, while 0.5s and 999ms cut
  // to zero and fail as too short. A bare 0 counts as a duration but a bare 2 does not, and no
  // spaces are trimmed, so " never" is rejected.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"never", 0, ""},
      {"NEVER", 0, ""},
      {"Never", 0, ""},
      {"2h", 7200, ""},
      {"90s", 90, ""},
      {"1s", 1, ""},
      {"1.5s", 1, ""},
      {"1h30m", 5400, ""},
      {"+30m", 1800, ""},
      {"1500ms", 1, ""},
      {"0.5s", std::nullopt, "--timeout \"0.5s\"" + shortRest},
      {"999ms", std::nullopt, "--timeout \"999ms\"" + shortRest},
      {"0", std::nullopt, "--timeout \"0\"" + shortRest},
      {"0s", std::nullopt, "--timeout \"0s\"" + shortRest},
      {"-1h", std::nullopt, bad + "\"-1h\""},
      {"soon", std::nullopt, bad + "\"soon\""},
      {"2", std::nullopt, bad + "\"2\""},
      {"2 h", std::nullopt, bad + "\"2 h\""},
      {" never", std::nullopt, bad + "\" never\""},
      {"3d", std::nullopt, bad + "\"3d\""},
  };
  for (const auto& c : cases) {
    auto got = parseIdleTimeout(c.text);
    // A case with an expected error checks that it is a user error with exactly that text, and
    // skips the value check.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_TRUE(got.error().isUser()) << c.text;
      EXPECT_EQ(got.error().text(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ReserveFlags, ConflictsAndAction) {
  const std::string freeErr = "--free cannot be combined with --reason, --timeout or --wait";
  const std::string forceErr =
      "--force takes the Station now, so it cannot be combined with --wait";
  struct Case {
    ReserveOptions opts;
    std::string wantErr;
    ReserveAction action;
  };
  // Each options row lists reason, timeout, wait, free and force in field order. The --free clash
  // is reported ahead of the --force clash, so with wait, free and force all set the --free text
  // comes back. The action column is only checked for rows without an error.
  const Case cases[] = {
      {{"", "", false, false, false}, "", ReserveAction::Reserve},
      {{"bring-up", "2h", true, false, false}, "", ReserveAction::Reserve},
      {{"", "", false, true, false}, "", ReserveAction::Release},
      {{"", "", false, true, true}, "", ReserveAction::ForceRelease},
      {{"bring-up", "2h", false, false, true}, "", ReserveAction::ForceTake},
      {{"", "", true, true, false}, freeErr, ReserveAction::Reserve},
      {{"why", "", false, true, false}, freeErr, ReserveAction::Reserve},
      {{"", "2h", false, true, false}, freeErr, ReserveAction::Reserve},
      {{"", "", true, true, true}, freeErr, ReserveAction::Reserve},
      {{"", "", true, false, true}, forceErr, ReserveAction::Reserve},
  };
  for (const auto& c : cases) {
    errs::Error err = checkReserveFlags(c.opts);
    EXPECT_EQ(err.text(), c.wantErr);
    if (err) {
      EXPECT_TRUE(err.isUser());
    } else {
      EXPECT_EQ(reserveAction(c.opts), c.action);
    }
  }
}

TEST(Handoff, Answer) {
  struct Case {
    std::string answer;
    bool ok;
    bool accept;
  };
  // Matching ignores case but needs the whole word, so yes, empty and accepted all fail.
  const Case cases[] = {
      {"accept", true, true},        {"ACCEPT", true, true}, {"Decline", true, false},
      {"yes", false, false},         {"", false, false},     {"accepted", false, false},
      {"DECL\u0130NE", true, false},  // the dotted capital I lowers to i
  };
  for (const auto& c : cases) {
    auto got = parseHandoffAnswer(c.answer);
    ASSERT_EQ(got.ok(), c.ok) << c.answer;
    if (c.ok) {
      EXPECT_EQ(*got, c.accept) << c.answer;
      continue;
    }
    // A failed answer is a user error whose wrapped cause carries the raw answer, checked through
    // unwrap.
    EXPECT_TRUE(got.error().isUser());
    EXPECT_EQ(got.error().text(),
              "answer a request with accept or decline, not \"" + c.answer + "\"");
    EXPECT_EQ(got.error().unwrap().text(), c.answer);
  }
}

// A ReserveAppliance that answers from a script, and a pause that counts.
struct ReserveScript {
  // answers must hold at least one entry, because call() indexes answers.size() - 1.
  std::vector<errs::Error> answers;
  size_t calls = 0;
  int pauses = 0;
  int cancelAtPause = -1;  // the pause (counted from 1) that is interrupted

  // Each call returns the next scripted answer and then repeats the last one for good, so a single
  // held answer models a Station that never comes free; calls counts every attempt.
  ReserveCall call() {
    return [this] { return answers[std::min(calls++, answers.size() - 1)]; };
  }
  // Pauses are counted from 1, so with cancelAtPause left at -1 no pause is ever cancelled.
  ReservePause pause() {
    return [this]() -> errs::Error {
      ++pauses;
      if (pauses == cancelAtPause) return errs::Canceled();
      return {};
    };
  }
};

TEST(ReserveUntilHeld, WaitsOnlyForAHeldStation) {
  // The expected texts below show code 9 rendered as FailedPrecondition and code 7 as
  // PermissionDenied.
  const errs::Error held = errs::FromStatus(9, "lab-7 is held by Ana");
  const errs::Error denied = errs::FromStatus(7, "no");

  {
    // Two refusals and then success give three calls, two pauses, and one Waiting line per
    // refusal, with the server's message and a space before it.
    ReserveScript s{{held, held, {}}};
    std::ostringstream errOut;
    EXPECT_FALSE(reserveUntilHeld(s.call(), true, s.pause(), errOut, "lab-7"));
    EXPECT_EQ(s.calls, 3u);
    EXPECT_EQ(s.pauses, 2);
    EXPECT_EQ(errOut.str(), "lab-7 is held by Ana Waiting…\nlab-7 is held by Ana Waiting…\n");
  }
  {
    // Without wait, the first refusal comes back wrapped and nothing is printed.
    ReserveScript s{{held}};
    std::ostringstream errOut;
    errs::Error err = reserveUntilHeld(s.call(), false, s.pause(), errOut, "lab-7");
    EXPECT_EQ(err.text(),
              "ReserveAppliance: rpc error: code = FailedPrecondition desc = lab-7 is held by Ana");
    EXPECT_EQ(s.pauses, 0);
    EXPECT_EQ(errOut.str(), "");
  }
  {
    // A refusal with another code ends the wait at once, after only the one pause that followed
    // the first refusal.
    ReserveScript s{{held, denied}};
    std::ostringstream errOut;
    errs::Error err = reserveUntilHeld(s.call(), true, s.pause(), errOut, "lab-7");
    EXPECT_EQ(err.text(), "ReserveAppliance: rpc error: code = PermissionDenied desc = no");
    EXPECT_EQ(s.calls, 2u);
  }
  {
    // An offline Station would never come free: no waiting.
    ReserveScript s{{held, errs::FromStatus(9, "appliance not connected")}};
    std::ostringstream errOut;
    errs::Error err = reserveUntilHeld(s.call(), true, s.pause(), errOut, "lab-7");
    EXPECT_EQ(
        err.text(),
        "ReserveAppliance: rpc error: code = FailedPrecondition desc = appliance not connected");
    // The offline refusal is the second answer, so exactly one pause happened before it and none
    // after it.
    EXPECT_EQ(s.calls, 2u);
    EXPECT_EQ(s.pauses, 1);
  }
  {
    // The held answer repeats and the second pause is cancelled, so two calls were made. The
    // result is a user error that still matches Canceled and names the shown name as it was given.
    ReserveScript s{{held}};
    s.cancelAtPause = 2;
    std::ostringstream errOut;
    errs::Error err = reserveUntilHeld(s.call(), true, s.pause(), errOut, "7f3a");
    EXPECT_TRUE(err.isUser());
    EXPECT_EQ(err.text(), "stopped waiting for 7f3a");
    EXPECT_TRUE(errs::Is(err, errs::Canceled()));
    EXPECT_EQ(s.calls, 2u);
  }
}

TEST(ShortDuration, ToTheMinuteOrSecondsUnderAMinute) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Values are rounded to the nearest minute with halves away from zero: 89s gives 1m, 90s gives
  // 2m and -90s gives -2m. Hours past a day stay in hours, and only durations under a minute show
  // seconds.
  const Case cases[] = {
      {hours(8), "8h"},
      {minutes(90), "1h30m"},
      {minutes(45), "45m"},
      {hours(25), "25h"},
      {seconds(89), "1m"},
      {seconds(90), "2m"},
      {seconds(30), "30s"},
      {seconds(1), "1s"},
      {hours(1) + seconds(29), "1h"},
      {hours(2) + minutes(1), "2h1m"},
      {-seconds(90), "-2m"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortDuration(c.d), c.want) << c.d.count();
}

class InZone : public testkit::TimeZoneTest {
 protected:
  // UTC makes the local time that humanTime prints the same on every machine.
  void SetUp() override { zone("UTC"); }

  // 2026-06-01 14:05:00 UTC.
  static constexpr int64_t kNow = 1780322700;
  static std::chrono::system_clock::time_point now() {
    return std::chrono::system_clock::time_point(seconds(kNow));
  }
  // Timestamps are built relative to kNow, so each case reads as an offset from now.
  static google::protobuf::Timestamp at(int64_t offsetSeconds) {
    google::protobuf::Timestamp t;
    t.set_seconds(kNow + offsetSeconds);
    return t;
  }
};

TEST_F(InZone, HumanTime) {
  struct Case {
    int64_t offset;
    std::string want;
  };
  // The relative part rounds to the minute as shortDuration does, so anything within 29s either
  // way is now and 30s is in 1m. The clock part drops the seconds, which is why -29s shows 14:04.
  const Case cases[] = {
      {0, "2026-06-01 14:05 (now)"},
      {29, "2026-06-01 14:05 (now)"},
      {-29, "2026-06-01 14:04 (now)"},
      {30, "2026-06-01 14:05 (in 1m)"},
      {90, "2026-06-01 14:06 (in 2m)"},
      {-7200, "2026-06-01 12:05 (2h ago)"},
      {-(7200 + 90 * 60), "2026-06-01 10:35 (3h30m ago)"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanTime(at(c.offset), now()), c.want) << c.offset;
}

TEST(Reservation, Holder) {
  // Every built reservation carries update version 1.4.0, though only the update kind shows it.
  auto res = [](v1::ReservationKind kind, const std::string& holder, bool mine) {
    v1::Reservation r;
    r.set_kind(kind);
    r.set_holder_name(holder);
    r.set_held_by_caller(mine);
    r.set_update_version("1.4.0");
    return r;
  };
  struct Case {
    v1::Reservation r;
    std::string want;
  };
  // The kind decides first. A run names its starter only when holder_name is set, and it ignores
  // held_by_caller; an update shows its version. Only a manual hold looks at held_by_caller, then
  // at the name, and otherwise falls back to another person, just as nullptr does.
  const Case cases[] = {
      {res(v1::RESERVATION_KIND_RUN, "", true), "a runbook run"},
      {res(v1::RESERVATION_KIND_RUN, "Ana", false), "a runbook run started by Ana"},
      {res(v1::RESERVATION_KIND_UPDATE, "Ana", true), "an update to 1.4.0"},
      {res(v1::RESERVATION_KIND_MANUAL, "Ana", true), "you"},
      {res(v1::RESERVATION_KIND_MANUAL, "", false), "another person"},
      {res(v1::RESERVATION_KIND_MANUAL, "Ana", false), "Ana"},
  };
  for (const auto& c : cases) EXPECT_EQ(reservationHolder(&c.r), c.want) << c.want;
  EXPECT_EQ(reservationHolder(nullptr), "another person");
}

TEST(Reservation, Sentences) {
  // expiring has an expires_at and kept does not, and that alone picks between the two heldMessage
  // forms; the idle time-out of 28800s reads as 8h through shortDuration.
  v1::Reservation expiring;
  expiring.set_idle_timeout_seconds(28800);
  expiring.mutable_expires_at()->set_seconds(1);
  v1::Reservation kept;
  kept.set_idle_timeout_seconds(28800);
  kept.set_held_by_caller(true);

  EXPECT_EQ(heldMessage("7f3a", "lab-7", &expiring),
            "You hold lab-7. It is freed after 8h without activity.");
  // With an empty name, the ID stands in for the Station.
  EXPECT_EQ(heldMessage("7f3a", "", &kept), "You hold 7f3a until you free it.");
  EXPECT_EQ(heldMessage("7f3a", "lab-7", nullptr), "You hold lab-7 until you free it.");
  EXPECT_EQ(freedMessage("7f3a", ""), "7f3a is free.");
  // The holder word comes from reservationHolder, so a manual hold held by the caller reads as you
  // in both requestedMessage and handoffMessage.
  EXPECT_EQ(requestedMessage("7f3a", "lab-7", &kept),
            "Asked you for lab-7. You get a notification when they answer.");
  EXPECT_EQ(handoffMessage("7f3a", "lab-7", true, &kept), "you now holds lab-7.");
  EXPECT_EQ(handoffMessage("7f3a", "lab-7", false, &kept), "You keep lab-7.");
}

TEST_F(InZone, StatusRows) {
  v1::Reservation manual;
  manual.set_kind(v1::RESERVATION_KIND_MANUAL);
  manual.set_holder_name("Ana");
  manual.set_reason("rev B bring-up");
  *manual.mutable_acquired_at() = at(-7200);
  *manual.mutable_expires_at() = at(3600 * 8);

  // forever starts as a copy of manual, drops the expiry, the start time and the reason, and then
  // gains a request.
  v1::Reservation forever = manual;
  forever.clear_expires_at();
  forever.clear_acquired_at();
  forever.set_reason("");
  forever.mutable_request()->set_requester_name("Bo");
  forever.mutable_request()->set_message("EVT at 3pm");

  v1::Reservation run;
  run.set_kind(v1::RESERVATION_KIND_RUN);
  run.set_reason("nightly");
  run.mutable_request()->set_by_caller(true);
  run.mutable_request()->set_requester_name("Bo");

  v1::Reservation update;
  update.set_kind(v1::RESERVATION_KIND_UPDATE);
  update.set_update_version("2.0.1");
  // Calling mutable_request() with nothing set makes an empty request present, which shows as
  // Another person asked for it.
  update.mutable_request();

  struct Case {
    std::string name;
    v1::Reservation r;
    std::vector<Row> want;
  };
  // Rows come in the fixed order Station, Held by, Reason, Since, Expires, Request, and each is
  // left out when it has nothing to show. The run's reason nightly gets no row, and the run and
  // update without expiry get no Expires row, while a manual hold without expires_at shows never.
  // by_caller outranks requester_name.
  const Case cases[] = {
      {"manual hold with a reason",
       manual,
       {{"Station", "lab-7"},
        {"Held by", "Ana"},
        {"Reason", "rev B bring-up"},
        {"Since", "2026-06-01 12:05 (2h ago)"},
        {"Expires", "2026-06-01 22:05 (in 8h) if idle"}}},
      {"manual hold that never expires, asked for",
       forever,
       {{"Station", "lab-7"},
        {"Held by", "Ana"},
        {"Expires", "never"},
        {"Request", "Bo asked for it: EVT at 3pm"}}},
      {"run: no reason, no expiry, asked for by the caller",
       run,
       {{"Station", "lab-7"}, {"Held by", "a runbook run"}, {"Request", "You asked for it"}}},
      {"update asked for by someone unnamed",
       update,
       {{"Station", "lab-7"},
        {"Held by", "an update to 2.0.1"},
        {"Request", "Another person asked for it"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reservationRows("7f3a", "lab-7", c.r, now()), c.want) << c.name;
  }
  // A free Station with no name is printed by its ID.
  EXPECT_EQ(renderReservation("7f3a", "", nullptr, now()), "7f3a is free.");
  EXPECT_EQ(renderReservation("7f3a", "lab-7", &run, now()),
            renderKV(reservationRows("7f3a", "lab-7", run, now())));
}

TEST(Reservation, PrintResult) {
  std::ostringstream freed;
  // JSON with no reservation is an empty object, and the sentence is dropped.
  ASSERT_FALSE(printReservationResult(freed, true, nullptr, "lab-7 is free."));
  EXPECT_EQ(freed.str(), "{}\n");

  v1::Reservation r;
  r.set_kind(v1::RESERVATION_KIND_MANUAL);
  r.set_idle_timeout_seconds(7200);
  std::ostringstream json;
  ASSERT_FALSE(printReservationResult(json, true, &r, "ignored"));
  // The output follows the protobuf JSON mapping: enum names, camelCase field names, 64-bit
  // integers as strings, and two-space indentation under a top-level reservation key.
  EXPECT_NE(json.str().find("\"kind\": \"RESERVATION_KIND_MANUAL\""), std::string::npos);
  EXPECT_NE(json.str().find("\"idleTimeoutSeconds\": \"7200\""), std::string::npos);
  EXPECT_EQ(json.str().rfind("{\n  \"reservation\": {", 0), 0u);

  std::ostringstream text;
  // Text mode prints the sentence unchanged plus one line break.
  ASSERT_FALSE(printReservationResult(text, false, &r, "You hold lab-7 until you free it."));
  EXPECT_EQ(text.str(), "You hold lab-7 until you free it.\n");
}

}  // namespace
}  // namespace tavrik
