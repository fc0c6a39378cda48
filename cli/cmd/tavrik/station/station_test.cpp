// The station group's verbs run in-process against the fake cloud. Each verb
// has two tables: command lines refused before any call, and runs with the
// calls they make and what they print.
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/groups.h"
#include "cli/cmd/tavrik/station/fake_fleet.h"
#include "cli/internal/cliauth/store.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fake_records.h"
#include "testing/fakecloud.h"
#include "testing/time_zone_test.h"

namespace tavrik {

namespace stationtest {

// Method names for the two handlers that serve() registers; the in-process and end-to-end tests
// both rely on them.
constexpr char kListAppliances[] = "/tavrik.v1.AdminService/ListAppliances";
constexpr char kListLabels[] = "/tavrik.v1.AdminService/ListStationLabels";

v1::StationLabel label(const std::string& id, const std::string& name, const std::string& colour,
                       const std::string& description) {
  v1::StationLabel l;
  l.set_id(id);
  l.set_name(name);
  l.set_color(colour);
  l.set_description(description);
  return l;
}

// A Station is carried as a v1::Controller. Only the ID, name and connection are set here, so
// reservation status, unit and counts stay at their defaults.
v1::Controller station(const std::string& id, const std::string& name, bool connected) {
  v1::Controller c;
  c.set_controller_id(id);
  c.set_name(name);
  c.set_connected(connected);
  return c;
}

// line-2, rack and evt.
std::vector<v1::StationLabel> fleetLabels() {
  // Tests index this list, with [1] being rack, so the order must stay as it is.
  return {label("l1", "line-2", "#2563eb", "Assembly line 2"), label("l2", "rack", "#6b7280", ""),
          label("l3", "evt", "9", "")};
}

// lab-3 held by Ana with two labels, an unnamed Station, lab-7 held by a run.
std::vector<v1::Controller> fleet() {
  // lab-3 and lab-7 both carry rack (l2), so filtering by l2 matches both, while l1 matches only
  // lab-3.
  const auto labels = fleetLabels();
  v1::Controller lab3 = station("7f3a9c01", "lab-3", true);
  lab3.set_reservation_status(v1::RESERVATION_STATUS_RESERVED);
  lab3.set_reserved_by("user:ana");
  lab3.set_reserved_by_name("Ana");
  lab3.set_unit_display_name("DUT-0042");
  lab3.set_peripheral_count(12);
  *lab3.add_station_labels() = labels[0];
  *lab3.add_station_labels() = labels[1];
  // With no name, the listing shows the ID 80aa0000 in the name's place. Its prefix 80aa is what
  // the label and unit tests use to reach it.
  v1::Controller unnamed = station("80aa0000", "", false);
  unnamed.set_reservation_status(v1::RESERVATION_STATUS_AVAILABLE);
  v1::Controller lab7 = station("9b00", "lab-7", true);
  lab7.set_reservation_status(v1::RESERVATION_STATUS_RESERVED);
  // reserved_by names a run and no reserved_by_name is set, which the table shows as a runbook
  // run.
  lab7.set_reserved_by("run:r1");
  lab7.set_peripheral_count(3);
  *lab7.add_station_labels() = labels[1];
  return {lab3, unnamed, lab7};
}

namespace {

// True when every requested label ID is among the Station's labels. An empty list of IDs matches
// every Station, so an unfiltered listing shows them all.
bool carriesAll(const v1::Controller& c,
                const google::protobuf::RepeatedPtrField<std::string>& ids) {
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::any_of(c.station_labels().begin(), c.station_labels().end(),
                       [&](const v1::StationLabel& l) { return l.id() == id; });
  });
}

}  // namespace

// ListAppliances honours label_ids and, with pageSize, answers a page at a time.
void serve(testkit::FakeCloud& cloud, std::vector<v1::Controller> stations,
           std::vector<v1::StationLabel> labels, int pageSize) {
  // The handler holds its own copies of stations and pageSize, so later changes to the caller's
  // vectors do not reach it.
  cloud.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
      kListAppliances, [stations, pageSize](const auto& req, auto* resp, const auto&) {
        std::vector<v1::Controller> shown;
        for (const auto& c : stations) {
          if (carriesAll(c, req.label_ids())) shown.push_back(c);
        }
        // The page token is the decimal index of the first row to send, and an empty token starts
        // at 0. A non-numeric token would make stoul throw.
        size_t from = req.page().page_token().empty() ? 0 : std::stoul(req.page().page_token());
        // With pageSize 0 or less, the whole filtered list is one page. With 7 Stations and
        // pageSize 3, the pages are rows 0–2, 3–5 and 6, with next tokens "3", "6" and none.
        size_t to = pageSize > 0 ? std::min(shown.size(), from + pageSize) : shown.size();
        for (size_t i = from; i < to; ++i) *resp->add_controllers() = shown[i];
        if (to < shown.size()) resp->mutable_page()->set_next_page_token(std::to_string(to));
        // total_count counts all the filtered Stations, not just the ones on this page.
        resp->mutable_page()->set_total_count(static_cast<int>(shown.size()));
        return grpc::Status::OK;
      });
  cloud.onUnary<v1::ListStationLabelsRequest, v1::ListStationLabelsResponse>(
      kListLabels, [labels](const auto&, auto* resp, const auto&) {
        for (const auto& l : labels) *resp->add_labels() = l;
        return grpc::Status::OK;
      });
}

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Calls = std::vector<std::string>;

constexpr char kKey[] = "key-123";

// rack, with ID l2, copied once during static initialisation.
const v1::StationLabel kRack = fleetLabels()[1];

// What the fake's calls look like in the tables: the method, then the request
// on one line in text format.
const std::string kList = "ListAppliances";
const std::string kLabels = "ListStationLabels";
// lab-7's ID is 9b00, so these are the reservation calls that a lab-7 case expects.
const std::string kReserve7 = R"(ReserveAppliance station_id: "9b00")";
const std::string kGet7 = R"(GetReservation station_id: "9b00")";

// The station group under a root, as the program builds it.
std::string joined(const Args& args) {
  // Joins the words with single spaces, to name a row in SCOPED_TRACE.
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The notice a bench copy writes to stderr ahead of everything else, its own errors included.
std::string deprecated(const std::string& verb) {
  return "Command \"" + verb + "\" is deprecated, use 'tavrik station " + verb + "' instead\n";
}

// The two look-up failures that several verbs share: for a Station and for a label that do not
// exist.
const std::string kNotFound9 =
    "tavrik: station \"lab-9\" not found — run 'tavrik station list' to see available stations\n";
const std::string kNoLabel9 =
    "tavrik: no Station label named \"line-9\" — run 'tavrik station label list' to see the "
    "labels\n";

// A command line refused with its message before any call.
struct Mistake {
  // The command line after the program name, and the exact text expected on stderr.
  Args args;
  std::string err;
};

// Each test gets its own fake cloud and CLI environment. The zone is fixed to UTC so printed times
// do not depend on the host.
class StationTest : public testkit::TimeZoneTest {
 protected:
  void SetUp() override {
    zone("UTC");
    fresh();
  }

  // A new configuration directory: the API key, no account.
  testkit::CliEnv& fresh() {
    // The old environment is destroyed before the new one is built against the same fake cloud, so
    // no account or selection from an earlier row carries over.
    cli_.reset();
    cli_.emplace();
    // The key goes into the environment, so runs without an account still authenticate.
    cli_->useCloud(cloud_, kKey);
    return *cli_;
  }
  testkit::CliEnv& cli() { return *cli_; }
  // Builds the station group with its deprecated bench copies, as the program does, and runs args
  // in-process.
  testkit::CliResult run(const Args& args) { return cli_->run(testkit::addGroupWithBench<newStationCommand>, args); }

  // Runs args and checks the calls the fake saw and what the run printed.
  testkit::CliResult expectRun(const Args& args, const Calls& calls, const std::string& out,
                               const std::string& err, int status) {
    // Calls are counted from this point, so only this run's calls are compared, whatever earlier
    // rows in the same test made.
    const size_t from = cloud_.calls().size();
    auto r = run(args);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(callsSince(from), calls);
    return r;
  }
  // Lets a case table pass its whole row. The row type must have args, calls, out, err and status
  // members.
  template <class Case>
  testkit::CliResult expectRun(const Case& c) {
    return expectRun(c.args, c.calls, c.out, c.err, c.status);
  }

  // A refused line must make no call, print nothing on stdout and exit with status 1.
  void expectRefused(const std::vector<Mistake>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(joined(c.args));
      // Each row is traced by its words, so a failure names the command line.
      expectRun(c.args, {}, "", c.err, 1);
    }
  }

  // The fake's calls from the one numbered from on, as the tables write them.
  Calls callsSince(size_t from) const {
    // Each call is written as its short method name, then the request in one-line text format, the
    // way the tables spell them.
    return testkit::callTexts(cloud_.calls(), from);
  }

  // An account "acct" on the fake cloud, made active, with a current token.
  void signIn(const std::string& token = "acct-token") {
    cliauth::Account a;
    a.Name = "acct";
    // The account's server is the fake cloud's address, so its token is sent there.
    a.Server = cloud_.address();
    a.Role = "org_user";
    // Each cliauth write is asserted false, meaning it returned no error.
    ASSERT_FALSE(cliauth::UpsertAccount(a));
    ASSERT_FALSE(cliauth::SetActiveAccount("acct"));
    cliauth::CachedTokens t;
    t.AccessToken = token;
    t.TokenType = "Bearer";
    // The token expires an hour after the real clock's now, so it counts as current for the whole
    // test.
    t.ExpiresAt = std::chrono::system_clock::now() + 1h;
    ASSERT_FALSE(cliauth::SaveAccountTokens("acct", t));
  }
  void selectStation(const std::string& id, const std::string& name) {
    // Stores a selection for acct whether or not that ID is in the fleet.
    ASSERT_FALSE(cliauth::SetActiveStation("acct", id, name));
  }
  std::optional<cliauth::StationSelection> selectedStation() {
    // Both a missing selection and a failed read give nullopt; a failed read also fails the test
    // through the EXPECT.
    auto sel = cliauth::ActiveStation("acct");
    EXPECT_TRUE(sel.ok()) << sel.error().text();
    return sel.ok() ? *sel : std::nullopt;
  }

  // A later registration for a method is expected to replace the earlier one. The case loops rely
  // on this when they serve a new fleet for each row.
  void serve(std::vector<v1::Controller> stations, std::vector<v1::StationLabel> labels,
             int pageSize = 0) {
    stationtest::serve(cloud_, std::move(stations), std::move(labels), pageSize);
  }
  void serveFleet() { serve(fleet(), fleetLabels()); }

  // A point of the run's clock, seconds from its now.
  google::protobuf::Timestamp fromNow(int64_t seconds) {
    google::protobuf::Timestamp t;
    t.set_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(cli_->clock().now().time_since_epoch())
            .count() +
        seconds);
    return t;
  }

  // Declared before cli_, so cli_ is destroyed first and never outlives the cloud it points at.
  testkit::FakeCloud cloud_;
  std::optional<testkit::CliEnv> cli_;
};

// ---- station list

class StationList : public StationTest {};

// The unnamed Station shows its ID, an available one reads free, and a Station with no unit leaves
// that cell blank. The rule spans the full width of the table.
const std::string kFleetTable =
    " STATION   STATUS        RESERVATION    UNIT      PERIPHERALS  LABELS       \n"
    "────────────────────────────────────────────────────────────────────────────\n"
    " lab-3     connected     Ana            DUT-0042  12           line-2, rack \n"
    " 80aa0000  disconnected  free                     0                         \n"
    " lab-7     connected     a runbook run            3            rack         \n";

TEST_F(StationList, CommandLineMistakes) {
  // The fleet is served, so a failure here can come only from parsing the command line.
  serveFleet();
  expectRefused({
      {{"station", "list", "--format", "yaml"},
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
      {{"station", "list", "extra"},
       "tavrik: unknown command \"extra\" for \"tavrik station list\"\n"},
      {{"station", "list", "--label"}, "tavrik: flag needs an argument: --label\n"},
      {{"station", "list", "--bogus"}, "tavrik: unknown flag: --bogus\n"},
  });
}

TEST_F(StationList, Runs) {
  const std::string hostile = "lab\x1b]52;c;aGk=\x07\nx\xc2\x9b";
  struct Case {
    std::string name;
    // Each row serves its own fleet and labels; it gets the full fleet unless it sets its own.
    std::vector<v1::Controller> stations = fleet();
    std::vector<v1::StationLabel> labels = fleetLabels();
    // If this is left OK, the served handler answers. Otherwise ListAppliances is replaced by a
    // handler that fails with this status.
    grpc::Status refusal;  // of ListAppliances
    Args args;
    // The calls in order. A --label run lists the labels first to turn names into IDs. Names match
    // ignoring case, a name given twice is sent once, and IDs go in the order first named, so
    // RACK, rack, line-2 sends l2 then l1. An unknown name ends the run before ListAppliances is
    // called.
    Calls calls;
    // When no Station matches, the text reflects what was asked: one --label says that label,
    // while more than one says every one of those labels, even when they fold to a single ID. JSON
    // is always an empty array.
    std::string out;
    // A cloud refusal shows the cloud's own message, except that a missing permission and a
    // rejected key each get their own advice.
    std::string err;
    int status = 0;
  } cases[] = {
      {.name = "the table at natural widths without a terminal",
       .args = {"station", "list"},
       .calls = {kList},
       .out = kFleetTable},
      {.name = "no Stations",
       .stations = {},
       .args = {"station", "list"},
       .calls = {kList},
       .out = "No stations connected.\n"},
      {.name = "no Stations as JSON",
       .stations = {},
       .args = {"station", "list", "--format", "json"},
       .calls = {kList},
       .out = "[]\n"},
      {.name = "a label no Station carries",
       .stations = {},
       .labels = {kRack},
       .args = {"station", "list", "--label", "rack"},
       .calls = {kLabels, kList + R"( label_ids: "l2")"},
       .out = "No Station carries that label.\n"},
      {.name = "a label given twice in other case",
       .stations = {},
       .labels = {kRack},
       .args = {"station", "list", "--label", "rack", "--label", "RACK"},
       .calls = {kLabels, kList + R"( label_ids: "l2")"},
       .out = "No Station carries every one of those labels.\n"},
      {.name = "a label no Station carries, as JSON",
       .stations = {},
       .labels = {kRack},
       .args = {"station", "list", "--label", "rack", "--format", "json"},
       .calls = {kLabels, kList + R"( label_ids: "l2")"},
       .out = "[]\n"},
      {.name = "each label sent once, in the order named",
       .args = {"station", "list", "--label", "RACK", "--label", "rack", "--label", "line-2"},
       .calls = {kLabels, kList + R"( label_ids: "l2" label_ids: "l1")"},
       .out = " STATION  STATUS     RESERVATION  UNIT      PERIPHERALS  LABELS       \n"
              "──────────────────────────────────────────────────────────────────────\n"
              " lab-3    connected  Ana          DUT-0042  12           line-2, rack \n"},
      {.name = "an unknown label fails before the Station list is asked for",
       .args = {"station", "list", "--label", "rack", "--label", "line-9"},
       .calls = {kLabels},
       .err = kNoLabel9,
       .status = 1},
      {.name = "outside text shown escaped, never obeyed",
       .stations = {station("9b00", hostile, true)},
       .args = {"station", "list"},
       .calls = {kList},
       .out = " STATION                       STATUS     RESERVATION  UNIT  PERIPHERALS  "
              "LABELS \n"
              "─────────────────────────────────────────────────────────────────────────────────\n"
              " lab\\x1b]52;c;aGk=\\a\\nx\\u009b  connected  free               0          "
              "         \n"},
      {.name = "the ambiguity list quotes names too",
       .stations = {station("9b00", "a\x1b[2Jb", true), station("9b01", "a\x1b[2Jb", true)},
       .args = {"station", "status", "--station", "9b0"},
       .calls = {kList},
       .err = "tavrik: station \"9b0\" is ambiguous — matches 2 stations:\n"
              "  a\\x1b[2Jb  (9b00)\n  a\\x1b[2Jb  (9b01)\nspecify a more precise name or full "
              "ID\n",
       .status = 1},
      {.name = "a refused filter shows the cloud's message",
       .refusal = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "label_ids: too many labels"),
       .args = {"station", "list"},
       .calls = {kList},
       .err = "tavrik: label_ids: too many labels\n",
       .status = 1},
      {.name = "a missing permission",
       .refusal = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"),
       .args = {"station", "list"},
       .calls = {kList},
       .err = "tavrik: not authorized — ask an Admin of your organization for access\n",
       .status = 1},
      {.name = "a rejected key",
       .refusal = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad key"),
       .args = {"station", "list"},
       .calls = {kList},
       .err = "tavrik: not signed in — run 'tavrik auth login <server>'\n",
       .status = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // serve() runs first, then the optional refusal replaces only ListAppliances and leaves the
    // label handler from serve() in place.
    serve(c.stations, c.labels);
    if (!c.refusal.ok()) {
      cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
          kListAppliances, [st = c.refusal](const auto&, auto*, const auto&) { return st; });
    }
    expectRun(c);
  }
}

// JSON carries every field, defaults too, and outside text exactly.
TEST_F(StationList, JSON) {
  serveFleet();
  auto r = run({"station", "list", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind from position 0 checks that the output starts with this text: the JSON opens with the
  // first Station's applianceId.
  EXPECT_EQ(r.out.rfind("[\n  {\n    \"applianceId\": \"7f3a9c01\",\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\"stationLabels\": [\n      {\n        \"id\": \"l1\",\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"reservedByName\": \"Ana\""), std::string::npos) << r.out;
  // Only the unnamed Station is disconnected, so this match shows that false fields are printed
  // rather than dropped.
  EXPECT_NE(r.out.find("\"connected\": false"), std::string::npos) << "defaults are emitted";

  serve({station("9b00", "lab\x1b]52;c;aGk=\x07\nx\xc2\x9b", true)}, {});
  r = run({"station", "list", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"name\": \"lab\\u001b]52;c;aGk=\\u0007\\nx\\u009b\""), std::string::npos)
      << r.out;
}

TEST_F(StationList, MarksTheActiveStation) {
  serveFleet();
  struct Case {
    std::string name;
    std::string selected;  // "": none
    // Whenever a selection is stored, the listing gains a leading column. It is one character
    // wider when some row carries the *, and it stays blank in every row when the stored ID is not
    // listed.
    std::string out;
  } cases[] = {
      {"a selection in the list", "9b00",
       "    STATION   STATUS        RESERVATION    UNIT      PERIPHERALS  LABELS       \n"
       "───────────────────────────────────────────────────────────────────────────────\n"
       "    lab-3     connected     Ana            DUT-0042  12           line-2, rack \n"
       "    80aa0000  disconnected  free                     0                         \n"
       " *  lab-7     connected     a runbook run            3            rack         \n"},
      {"a selection not in the list keeps the column, empty", "gone",
       "   STATION   STATUS        RESERVATION    UNIT      PERIPHERALS  LABELS       \n"
       "──────────────────────────────────────────────────────────────────────────────\n"
       "   lab-3     connected     Ana            DUT-0042  12           line-2, rack \n"
       "   80aa0000  disconnected  free                     0                         \n"
       "   lab-7     connected     a runbook run            3            rack         \n"},
  };
  // One account serves every row; each row's selectStation replaces the previous selection.
  signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    selectStation(c.selected, "");
    // The listing needs only ListAppliances; the mark comes from the locally stored selection.
    expectRun({"station", "list"}, {kList}, c.out, "", 0);
  }
}

// An API key goes alone; an account's token carries the account's
// organisation override.
TEST_F(StationList, CallsCarryTheCredentialAndOnlyAnAccountsOverride) {
  serveFleet();
  signIn("acct-token");
  // The override is stored for the account only, so the API key row must not send it.
  ASSERT_FALSE(cliauth::SetOrgOverride("acct", "org-9", "Other Org"));
  struct Case {
    std::string name;
    bool apiKey;
    std::string authorization;
    std::optional<std::string> override;
  } cases[] = {
      {"the API key", true, std::string("Bearer ") + kKey, std::nullopt},
      {"the account", false, "Bearer acct-token", "org-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unsetting the key and server makes the account the credential. The rows must run in this
    // order, because nothing restores these variables afterwards.
    if (!c.apiKey) {
      cli().vars().unset("TAVRIK_API_KEY");
      cli().vars().unset("TAVRIK_SERVER");
    }
    const size_t from = cloud_.calls().size();
    // --label makes two calls, ListStationLabels then ListAppliances, and both must carry the same
    // headers.
    auto r = run({"station", "list", "--label", "rack"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto calls = cloud_.calls();
    ASSERT_EQ(calls.size(), from + 2);
    for (size_t i = from; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].info.meta("authorization"), c.authorization) << calls[i].info.method;
      EXPECT_EQ(calls[i].info.hasMeta("x-tavrik-org-override"), c.override.has_value());
      if (c.override) {
        EXPECT_EQ(calls[i].info.meta("x-tavrik-org-override"), *c.override);
      }
    }
  }
}

// ---- station use and clear

class StationUse : public StationTest {};

TEST_F(StationUse, CommandLineMistakes) {
  serveFleet();
  // Signed in, so any failure comes from the argument count, and nothing may be stored.
  signIn();
  expectRefused({
      {{"station", "use"}, "tavrik: accepts 1 arg(s), received 0\n"},
      {{"station", "use", "lab-3", "lab-7"}, "tavrik: accepts 1 arg(s), received 2\n"},
      {{"bench", "use"}, deprecated("use") + "tavrik: accepts 1 arg(s), received 0\n"},
  });
  EXPECT_FALSE(selectedStation().has_value());
}

TEST_F(StationUse, Runs) {
  // Names match whole and ignoring case, while IDs match by prefix. lab-3 finds LAB-3 alone even
  // though lab-3b starts with it, 80B finds 80b2, and c0 finds the unnamed c0de.
  const std::vector<v1::Controller> named = {
      station("7fa1", "LAB-3", true), station("80b2", "lab-3b", true), station("c0de", "", true)};
  // lab-3 matches one Station by name and the other by ID prefix, so the look-up is ambiguous.
  const std::vector<v1::Controller> close = {station("7fa1", "lab-3", true),
                                             station("lab-30000", "x", true)};
  // Seven Stations served three to a page force the look-up to follow next-page tokens until it
  // finds the match on the last page.
  std::vector<v1::Controller> many;
  for (int i = 0; i < 7; ++i) {
    many.push_back(station("id" + std::to_string(i), "s" + std::to_string(i), true));
  }
  struct Case {
    std::string name;
    std::vector<v1::Controller> stations;
    int pageSize = 0;
    // When false, the run has no account. The Station look-up still happens before the missing
    // account makes the selection fail.
    bool signedIn = true;
    Args args;
    // Every row lists Stations first unless it sets its own calls.
    Calls calls = {kList};
    std::string out;
    std::string err;
    int status = 0;
    // What selectedStation must hold afterwards; nullopt means nothing was stored.
    std::optional<cliauth::StationSelection> stored;
  } cases[] = {
      {.name = "a name, ignoring case",
       .stations = named,
       .args = {"station", "use", "lab-3"},
       .out = "You are now using \"LAB-3\"\n",
       .stored = cliauth::StationSelection{"7fa1", "LAB-3"}},
      {.name = "an ID prefix, ignoring case",
       .stations = named,
       .args = {"station", "use", "80B"},
       .out = "You are now using \"lab-3b\"\n",
       .stored = cliauth::StationSelection{"80b2", "lab-3b"}},
      {.name = "an unnamed Station",
       .stations = named,
       .args = {"station", "use", "c0"},
       .out = "You are now using \"\"\n",
       .stored = cliauth::StationSelection{"c0de", ""}},
      {.name = "the bench copy",
       .stations = named,
       .args = {"bench", "use", "lab-3"},
       .out = "You are now using \"LAB-3\"\n",
       .err = deprecated("use"),
       .stored = cliauth::StationSelection{"7fa1", "LAB-3"}},
      {.name = "a Station on a later page",
       .stations = many,
       .pageSize = 3,
       .args = {"station", "use", "s6"},
       .calls = {kList, kList + R"( page { page_token: "3" })",
                 kList + R"( page { page_token: "6" })"},
       .out = "You are now using \"s6\"\n",
       .stored = cliauth::StationSelection{"id6", "s6"}},
      {.name = "an ambiguous name stores nothing",
       .stations = close,
       .args = {"station", "use", "lab-3"},
       .err = "tavrik: station \"lab-3\" is ambiguous — matches 2 stations:\n  lab-3  (7fa1)\n"
              "  x  (lab-30000)\nspecify a more precise name or full ID\n",
       .status = 1},
      {.name = "an unknown name stores nothing",
       .stations = close,
       .args = {"station", "use", "nope"},
       .err = "tavrik: station \"nope\" not found — run 'tavrik station list' to see available "
              "stations\n",
       .status = 1},
      {.name = "without an account it fails after the look-up",
       .stations = {station("7fa1", "lab-3", true)},
       .signedIn = false,
       .args = {"station", "use", "lab-3"},
       .err = "tavrik: no active account: run 'tavrik auth login <server>' first\n",
       .status = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each row keeps one row's account and selection from reaching the
    // next.
    fresh();
    // The rows serve no labels, because use only looks up Stations.
    serve(c.stations, {}, c.pageSize);
    if (c.signedIn) signIn();
    expectRun(c);
    // Without an account there is nowhere to read a selection from, so the check is skipped.
    if (!c.signedIn) continue;
    auto sel = selectedStation();
    ASSERT_EQ(sel.has_value(), c.stored.has_value());
    if (sel) {
      EXPECT_EQ(sel->ID, c.stored->ID);
      EXPECT_EQ(sel->Name, c.stored->Name);
    }
  }
}

class StationClear : public StationTest {};

TEST_F(StationClear, Runs) {
  struct Case {
    std::string name;
    // Prepares the configuration directory after fresh() and before the run.
    std::function<void()> given;
    Args args;
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {.name = "without an account",
       .given = [] {},
       .args = {"station", "clear"},
       .out = "No active account.\n"},
      {.name = "a selection, stray words ignored",
       .given =
           [this] {
             signIn();
             selectStation("7fa1", "lab-3");
           },
       .args = {"station", "clear", "extra"},
       .out = "Active Station cleared.\n"},
      {.name = "the bench copy",
       .given =
           [this] {
             signIn();
             selectStation("7fa1", "lab-3");
           },
       .args = {"bench", "clear"},
       .out = "Active Station cleared.\n",
       .err = deprecated("clear")},
      {.name = "nothing selected",
       .given = [this] { signIn(); },
       .args = {"station", "clear"},
       .out = "Active Station cleared.\n"},
      // Not taken for a cleared selection.
      {.name = "an active key without an account",
       .given = [] { ASSERT_FALSE(cliauth::SetActiveAccount("ghost")); },
       .args = {"station", "clear"},
       .err = "tavrik: resolve active account: cliauth: active account \"ghost\" not found in "
              "registry\n",
       .status = 1},
  };
  // The fleet is served once, outside the loop. fresh() replaces only the CLI environment, not the
  // fake's handlers.
  serveFleet();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.given();
    // Clearing touches only the local configuration, so every row expects no calls.
    expectRun(c.args, {}, c.out, c.err, c.status);
    // Only a row that reports a cleared Station checks the store. A row without an account has no
    // selection to read.
    if (c.out == "Active Station cleared.\n") {
      EXPECT_FALSE(selectedStation().has_value());
    }
  }
}

// ---- station label

class StationLabel : public StationTest {
 protected:
  // Every label test runs against the shared fleet and its three labels.
  void SetUp() override {
    StationTest::SetUp();
    serveFleet();
  }
};

TEST_F(StationLabel, CommandLineMistakes) {
  // edit with nothing to change is refused before any look-up. add and remove need a Station and
  // at least one label.
  expectRefused({
      {{"station", "label", "list", "extra"},
       "tavrik: unknown command \"extra\" for \"tavrik station label list\"\n"},
      {{"station", "label", "list", "--format", "yaml"},
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
      {{"station", "label", "create"}, "tavrik: accepts 1 arg(s), received 0\n"},
      {{"station", "label", "create", "a", "b"}, "tavrik: accepts 1 arg(s), received 2\n"},
      {{"station", "label", "create", "x", "--format", "yaml"},
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
      {{"station", "label", "edit", "line-2"},
       "tavrik: say what to change: pass --name, --color or --description\n"},
      {{"station", "label", "edit", "line-2", "--name"},
       "tavrik: flag needs an argument: --name\n"},
      {{"station", "label", "edit"}, "tavrik: accepts 1 arg(s), received 0\n"},
      {{"station", "label", "delete"}, "tavrik: accepts 1 arg(s), received 0\n"},
      {{"station", "label", "delete", "rack", "--force", "--format", "yaml"},
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
      {{"station", "label", "add", "lab-3"},
       "tavrik: requires at least 2 arg(s), only received 1\n"},
      {{"station", "label", "remove", "lab-3"},
       "tavrik: requires at least 2 arg(s), only received 1\n"},
      {{"station", "label", "add", "lab-3", "rack", "--format", "yaml"},
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
  });
}

TEST_F(StationLabel, List) {
  struct Case {
    std::string name;
    std::vector<v1::StationLabel> labels;
    Args args;
    std::string out;
  } cases[] = {
      {"none",
       {},
       {"station", "label", "list"},
       "No Station labels yet. Define one with 'tavrik station label create'.\n"},
      {"none as JSON", {}, {"station", "label", "list", "--format", "json"}, "[]\n"},
      {"a table without colour off a terminal",
       fleetLabels(),
       {"station", "label", "list"},
       " LABEL   COLOR    DESCRIPTION     \n"
       "──────────────────────────────────\n"
       " line-2  #2563eb  Assembly line 2 \n"
       " rack    #6b7280                  \n"
       " evt     9                        \n"},
      {"JSON",
       fleetLabels(),
       {"station", "label", "list", "--format", "json"},
       "[\n"
       "  {\n    \"id\": \"l1\",\n    \"name\": \"line-2\",\n    \"color\": \"#2563eb\",\n"
       "    \"description\": \"Assembly line 2\"\n  },\n"
       "  {\n    \"id\": \"l2\",\n    \"name\": \"rack\",\n    \"color\": \"#6b7280\",\n"
       "    \"description\": \"\"\n  },\n"
       "  {\n    \"id\": \"l3\",\n    \"name\": \"evt\",\n    \"color\": \"9\",\n"
       "    \"description\": \"\"\n  }\n]\n"},
  };
  // Only labels are served, so listing them makes one call. Off a terminal the colour is printed
  // as plain text with no styling, and JSON keeps empty descriptions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({}, c.labels);
    expectRun(c.args, {kLabels}, c.out, "", 0);
  }
}

TEST_F(StationLabel, Create) {
  // The fake refuses the name taken as already existing. Otherwise it echoes the request back as
  // label l9.
  cloud_.onUnary<v1::CreateStationLabelRequest, v1::CreateStationLabelResponse>(
      "/tavrik.v1.AdminService/CreateStationLabel", [](const auto& req, auto* resp, const auto&) {
        if (req.name() == "taken") {
          return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "a label named taken exists");
        }
        *resp->mutable_label() = label("l9", req.name(), req.color(), req.description());
        return grpc::Status::OK;
      });
  struct Case {
    std::string name;
    Args args;
    // Without --color, the request carries #6b7280. An empty description is absent from the call
    // text because proto3 text format leaves out empty strings.
    Calls calls;
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {.name = "grey unless told",
       .args = {"station", "label", "create", "line-2"},
       .calls = {R"(CreateStationLabel name: "line-2" color: "#6b7280")"},
       .out = "Created Station label line-2.\n"},
      {.name = "colour and description",
       .args = {"station", "label", "create", "line-2", "--color", "#2563eb", "--description",
                "Assembly line 2"},
       .calls =
           {R"(CreateStationLabel name: "line-2" color: "#2563eb" description: "Assembly line 2")"},
       .out = "Created Station label line-2.\n"},
      {.name = "JSON",
       .args = {"station", "label", "create", "x", "--format", "json"},
       .calls = {R"(CreateStationLabel name: "x" color: "#6b7280")"},
       .out = "{\n  \"id\": \"l9\",\n  \"name\": \"x\",\n  \"color\": \"#6b7280\",\n"
              "  \"description\": \"\"\n}\n"},
      {.name = "a refusal shows the cloud's message",
       .args = {"station", "label", "create", "taken"},
       .calls = {R"(CreateStationLabel name: "taken" color: "#6b7280")"},
       .err = "tavrik: a label named taken exists\n",
       .status = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(c);
  }
}

TEST_F(StationLabel, Edit) {
  // Echoes the request as the updated label, so the output shows the name that was sent.
  cloud_.onUnary<v1::UpdateStationLabelRequest, v1::UpdateStationLabelResponse>(
      "/tavrik.v1.AdminService/UpdateStationLabel", [](const auto& req, auto* resp, const auto&) {
        *resp->mutable_label() = label(req.id(), req.name(), req.color(), req.description());
        return grpc::Status::OK;
      });
  struct Case {
    std::string name;
    Args args;
    // edit looks the label up first and then sends the whole label back. Fields not given keep
    // their current values, and an empty --description clears that field, which drops it from the
    // call text. Names match ignoring case, so LINE-2 finds l1.
    Calls calls;
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {.name = "an empty description clears it; the rest is kept",
       .args = {"station", "label", "edit", "LINE-2", "--description", ""},
       .calls = {kLabels, R"(UpdateStationLabel id: "l1" name: "line-2" color: "#2563eb")"},
       .out = "Updated Station label line-2.\n"},
      {.name = "a new name and colour",
       .args = {"station", "label", "edit", "line-2", "--name", "line-2b", "--color", "#16a34a"},
       .calls = {kLabels, R"(UpdateStationLabel id: "l1" name: "line-2b" color: "#16a34a" )"
                          R"(description: "Assembly line 2")"},
       .out = "Updated Station label line-2b.\n"},
      {.name = "an unknown label",
       .args = {"station", "label", "edit", "line-9", "--name", "x"},
       .calls = {kLabels},
       .err = kNoLabel9,
       .status = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(c);
  }
}

TEST_F(StationLabel, Delete) {
  cloud_.onUnary<v1::DeleteStationLabelRequest, v1::DeleteStationLabelResponse>(
      "/tavrik.v1.AdminService/DeleteStationLabel",
      [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  // The prompt goes to stderr, and every aborted answer is followed there by Aborted.
  const std::string question =
      "Delete Station label \"evt\"? It comes off every Station that carries it. [y/N] ";
  struct Case {
    std::string name;
    Args args;
    // Off a terminal, the command looks up the label and then refuses unless --force is given.
    bool terminal = false;
    // What the prompt reads. Left empty, the input ends at once, which counts as no.
    std::string input;
    Calls calls;
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {.name = "without a terminal it needs --force",
       .args = {"station", "label", "delete", "RACK"},
       .calls = {kLabels},
       .err = "tavrik: this needs confirmation and stdin is not a terminal: pass --force to "
              "proceed without it\n",
       .status = 1},
      {.name = "forced",
       .args = {"station", "label", "delete", "RACK", "--force"},
       .calls = {kLabels, R"(DeleteStationLabel id: "l2")"},
       .out = "Deleted Station label rack.\n"},
      {.name = "forced, as JSON",
       .args = {"station", "label", "delete", "line-2", "--force", "--format", "json"},
       .calls = {kLabels, R"(DeleteStationLabel id: "l1")"},
       .out = "{\n  \"deleted\": true,\n  \"label\": {\n    \"id\": \"l1\",\n    \"name\": "
              "\"line-2\",\n    \"color\": \"#2563eb\",\n    \"description\": \"Assembly line 2\"\n"
              "  }\n}\n"},
      {.name = "at a terminal, no",
       .args = {"station", "label", "delete", "evt"},
       .terminal = true,
       .input = "n\n",
       .calls = {kLabels},
       .err = question + "Aborted.\n"},
      {.name = "at a terminal, yes in capitals",
       .args = {"station", "label", "delete", "evt"},
       .terminal = true,
       .input = "YES\n",
       .calls = {kLabels, R"(DeleteStationLabel id: "l3")"},
       .out = "Deleted Station label evt.\n",
       .err = question},
      {.name = "at a terminal, an empty answer",
       .args = {"station", "label", "delete", "evt"},
       .terminal = true,
       .input = "\n",
       .calls = {kLabels},
       .err = question + "Aborted.\n"},
      {.name = "at a terminal, the input ends",
       .args = {"station", "label", "delete", "evt"},
       .terminal = true,
       .calls = {kLabels},
       .err = question + "Aborted.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one environment, so both settings are set on every row rather than carried
    // over from the last.
    cli().stdinIsTerminal = c.terminal;
    cli().input = c.input;
    expectRun(c);
  }
}

TEST_F(StationLabel, AddAndRemove) {
  // Answers with a Station built from the request: its labels are the requested IDs resolved
  // against fleetLabels, and it is named lab-3 unless the ID is the unnamed Station's. The served
  // fleet never changes, so every row starts from lab-3 carrying line-2 and rack.
  cloud_.onUnary<v1::SetStationLabelsRequest, v1::SetStationLabelsResponse>(
      "/tavrik.v1.AdminService/SetStationLabels", [](const auto& req, auto* resp, const auto&) {
        v1::Controller c =
            station(req.station_id(), req.station_id() == "80aa0000" ? "" : "lab-3", true);
        for (const auto& id : req.label_ids()) {
          for (const auto& l : fleetLabels()) {
            if (l.id() == id) *c.add_station_labels() = l;
          }
        }
        *resp->mutable_controller() = c;
        return grpc::Status::OK;
      });
  // lab-3 carries line-2 and rack.
  const std::string set3 = R"(SetStationLabels station_id: "7f3a9c01")";
  struct Case {
    std::string name;
    Args args;
    // Every row looks up the Station, then the labels, and then sends the full new set. Added
    // labels go after the ones already carried, duplicates in any case are dropped, and removing a
    // label not carried still sends the set unchanged. A failed look-up of either kind sends
    // nothing.
    Calls calls;
    // The summary lists labels in the order sent, says so when none are left, and names an unnamed
    // Station by its ID.
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {.name = "added after the ones it carries, each once",
       .args = {"station", "label", "add", "lab-3", "evt", "EVT", "rack"},
       .calls = {kList, kLabels, set3 + R"( label_ids: "l1" label_ids: "l2" label_ids: "l3")"},
       .out = "lab-3 now carries line-2, rack, evt.\n"},
      {.name = "one removed",
       .args = {"station", "label", "remove", "lab-3", "line-2"},
       .calls = {kList, kLabels, set3 + R"( label_ids: "l2")"},
       .out = "lab-3 now carries rack.\n"},
      {.name = "one it does not carry is left alone",
       .args = {"station", "label", "remove", "lab-3", "evt"},
       .calls = {kList, kLabels, set3 + R"( label_ids: "l1" label_ids: "l2")"},
       .out = "lab-3 now carries line-2, rack.\n"},
      {.name = "all removed",
       .args = {"station", "label", "remove", "lab-3", "line-2", "rack"},
       .calls = {kList, kLabels, set3},
       .out = "lab-3 carries no labels now.\n"},
      {.name = "an unnamed Station by ID prefix",
       .args = {"station", "label", "add", "80aa", "rack"},
       .calls = {kList, kLabels, R"(SetStationLabels station_id: "80aa0000" label_ids: "l2")"},
       .out = "80aa0000 now carries rack.\n"},
      {.name = "an unknown Station changes nothing",
       .args = {"station", "label", "add", "lab-9", "rack"},
       .calls = {kList},
       .err = kNotFound9,
       .status = 1},
      {.name = "an unknown label changes nothing",
       .args = {"station", "label", "remove", "lab-3", "rack", "line-9"},
       .calls = {kList, kLabels},
       .err = kNoLabel9,
       .status = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(c);
  }

  // In JSON, add prints the Station from the SetStationLabels answer, starting with its
  // applianceId.
  auto r = run({"station", "label", "add", "lab-3", "rack", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\n  \"applianceId\": \"7f3a9c01\",\n", 0), 0u) << r.out;
}

// ---- reservations

// lab-7 of fleet(), and what the fake answers about its reservation.
class StationReserve : public StationTest {
 protected:
  // Shared with the handlers, which may outlive the fixture's own members.
  struct Desk {
    // Guards both fields: the handlers read them on the fake's threads while the test sets them.
    std::mutex mu;
    // What GetReservation answers. nullopt sends an empty response, which the commands show as
    // free.
    std::optional<v1::Reservation> held;
    // The answers of ReserveAppliance in order; the last one repeats.
    std::vector<grpc::Status> refusals;
  };

  void SetUp() override {
    StationTest::SetUp();
    serveFleet();
    // Each handler captures desk_ by value, which keeps the Desk alive for as long as the handler
    // stays registered.
    cloud_.onUnary<v1::GetReservationRequest, v1::GetReservationResponse>(
        "/tavrik.v1.AdminService/GetReservation",
        [desk = desk_](const auto&, auto* resp, const auto&) {
          std::lock_guard<std::mutex> lock(desk->mu);
          if (desk->held) *resp->mutable_reservation() = *desk->held;
          return grpc::Status::OK;
        });
    cloud_.onUnary<v1::ReserveApplianceRequest, v1::ReserveApplianceResponse>(
        "/tavrik.v1.AdminService/ReserveAppliance",
        [desk = desk_](const auto&, auto*, const auto&) {
          std::lock_guard<std::mutex> lock(desk->mu);
          // With no refusals queued, every reservation succeeds.
          if (desk->refusals.empty()) return grpc::Status::OK;
          grpc::Status st = desk->refusals.front();
          // Removes the front answer unless it is the last one, so a one-element list gives the
          // same answer forever.
          if (desk->refusals.size() > 1) desk->refusals.erase(desk->refusals.begin());
          return st;
        });
    cloud_.onUnary<v1::ReleaseApplianceRequest, v1::ReleaseApplianceResponse>(
        "/tavrik.v1.AdminService/ReleaseAppliance",
        [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
    // Only a take returns a reservation, the mine() built during SetUp; a release gets an empty
    // answer.
    cloud_.onUnary<v1::OverrideReservationRequest, v1::OverrideReservationResponse>(
        "/tavrik.v1.AdminService/OverrideReservation",
        [taken = mine()](const auto& req, auto* resp, const auto&) {
          if (req.action() == v1::OVERRIDE_ACTION_TAKE) *resp->mutable_reservation() = taken;
          return grpc::Status::OK;
        });
  }
  // hold and refuse both replace state under the lock, so one row's answers never mix with the
  // previous row's.
  void hold(std::optional<v1::Reservation> r) {
    std::lock_guard<std::mutex> lock(desk_->mu);
    desk_->held = std::move(r);
  }
  void refuse(std::vector<grpc::Status> answers) {
    std::lock_guard<std::mutex> lock(desk_->mu);
    desk_->refusals = std::move(answers);
  }
  // Mine for 8 hours of idle time.
  v1::Reservation mine() {
    v1::Reservation r;
    r.set_kind(v1::RESERVATION_KIND_MANUAL);
    r.set_held_by_caller(true);
    r.set_holder_name("Me");
    *r.mutable_expires_at() = fromNow(8 * 3600);
    // The same 8 hours as expires_at, in seconds: 8 × 3600 = 28800.
    r.set_idle_timeout_seconds(28800);
    return r;
  }

  std::shared_ptr<Desk> desk_ = std::make_shared<Desk>();
};

// Every successful reserve row prints this, because the fake answers with mine().
const std::string kHeld8h = "You hold lab-7. It is freed after 8h without activity.\n";

TEST_F(StationReserve, CommandLineMistakes) {
  // --free cannot be combined with any of the listed flags. This rule is checked before the
  // --force rule, as the --free --force --wait row shows.
  const std::string freeWith =
      "tavrik: --free cannot be combined with --reason, --timeout or --wait\n";
  // --timeout must parse as a duration that is not negative and is at least a second, or be never.
  // reserve takes no positional words.
  expectRefused({
      {{"station", "reserve", "--station", "lab-7", "--free", "--wait"}, freeWith},
      {{"station", "reserve", "--station", "lab-7", "--free", "--reason", "x"}, freeWith},
      {{"station", "reserve", "--station", "lab-7", "--free", "--timeout", "2h"}, freeWith},
      {{"station", "reserve", "--station", "lab-7", "--free", "--force", "--wait"}, freeWith},
      {{"station", "reserve", "--station", "lab-7", "--force", "--wait"},
       "tavrik: --force takes the Station now, so it cannot be combined with --wait\n"},
      {{"station", "reserve", "--station", "lab-7", "--timeout", "soon"},
       "tavrik: --timeout takes a duration such as 30m or 2h, or never, not \"soon\"\n"},
      {{"station", "reserve", "--station", "lab-7", "--timeout", "-1h"},
       "tavrik: --timeout takes a duration such as 30m or 2h, or never, not \"-1h\"\n"},
      {{"station", "reserve", "--station", "lab-7", "--timeout", "0.5s"},
       "tavrik: --timeout \"0.5s\" is shorter than a second: give at least 1s, or never to keep "
       "the Station until you free it\n"},
      {{"station", "reserve", "--station", "lab-7", "--format", "yaml"},
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
      {{"station", "reserve", "--station", "lab-7", "--timeout"},
       "tavrik: flag needs an argument: --timeout\n"},
      {{"station", "reserve", "lab-7"},
       "tavrik: unknown command \"lab-7\" for \"tavrik station reserve\"\n"},
      {{"bench", "reserve", "--station", "lab-7", "--free", "--wait"},
       deprecated("reserve") + freeWith},
      // The active Station needs an account and a selection.
      {{"station", "reserve"},
       "tavrik: no active account: run 'tavrik auth login <server>' first\n"},
  });
  // Signed in but with no selection, the same line now fails on the missing Station.
  signIn();
  expectRefused({
      {{"station", "reserve"},
       "tavrik: no active station: use --station or run 'tavrik station use'\n"},
  });
}

TEST_F(StationReserve, Runs) {
  const grpc::Status heldByAna(grpc::StatusCode::FAILED_PRECONDITION, "lab-7 is held by Ana.");
  const grpc::Status offline(grpc::StatusCode::FAILED_PRECONDITION, "appliance not connected");
  // With no expires_at, the hold lasts until it is freed.
  v1::Reservation forever = mine();
  forever.clear_expires_at();
  // A forced reservation goes through OverrideReservation with action TAKE.
  const std::string take = R"(OverrideReservation station_id: "9b00" action: OVERRIDE_ACTION_TAKE)";
  struct Case {
    std::string name;
    std::optional<v1::Reservation> held;
    std::vector<grpc::Status> refusals;
    Args flags;  // after station reserve --station
    // A successful reserve is followed by GetReservation to print the hold, while a take prints
    // the override's answer and makes no GetReservation call. Timeouts become whole seconds: 2h is
    // 7200, 30m is 1800, never is 0, and 1.5s truncates to 1. With no --timeout, no field is sent.
    Calls calls;
    // The text comes from the reservation the cloud returns, not from the flags, so a 2h row still
    // prints 8h because the fake answers with mine().
    std::string out;
    // During --wait, each held refusal prints its message and Waiting… to stderr. An offline
    // refusal is FailedPrecondition too, but it is reworded and ends the run at once.
    std::string err;
    int status = 0;
    // The pauses the fake clock recorded. With --wait, each held refusal costs one 10 s pause, so
    // two refusals followed by OK give two.
    std::vector<std::chrono::nanoseconds> sleeps;
  } cases[] = {
      {.name = "the Organization's time-out",
       .held = mine(),
       .flags = {"LAB-7"},
       .calls = {kList, kReserve7, kGet7},
       .out = kHeld8h},
      {.name = "a time-out and a reason",
       .held = mine(),
       .flags = {"lab-7", "--timeout", "2h", "--reason", "rev B bring-up"},
       .calls = {kList, kReserve7 + R"( reason: "rev B bring-up" idle_timeout_seconds: 7200)",
                 kGet7},
       .out = kHeld8h},
      {.name = "never, in any case",
       .held = mine(),
       .flags = {"lab-7", "--timeout", "NEVER"},
       .calls = {kList, kReserve7 + " idle_timeout_seconds: 0", kGet7},
       .out = kHeld8h},
      {.name = "whole seconds",
       .held = mine(),
       .flags = {"lab-7", "--timeout", "1.5s"},
       .calls = {kList, kReserve7 + " idle_timeout_seconds: 1", kGet7},
       .out = kHeld8h},
      {.name = "a hold that never expires",
       .held = forever,
       .flags = {"lab-7"},
       .calls = {kList, kReserve7, kGet7},
       .out = "You hold lab-7 until you free it.\n"},
      {.name = "JSON",
       .held = mine(),
       .flags = {"lab-7", "--format", "json"},
       .calls = {kList, kReserve7, kGet7},
       .out = "{\n  \"reservation\": {\n    \"kind\": \"RESERVATION_KIND_MANUAL\",\n"
              "    \"holderName\": \"Me\",\n    \"reason\": \"\",\n"
              "    \"expiresAt\": \"2026-01-01T08:00:00Z\",\n    \"runId\": \"\",\n"
              "    \"updateVersion\": \"\",\n    \"heldByCaller\": true,\n"
              "    \"idleTimeoutSeconds\": \"28800\"\n  }\n}\n"},
      {.name = "free",
       .flags = {"lab-7", "--free"},
       .calls = {kList, R"(ReleaseAppliance station_id: "9b00")"},
       .out = "lab-7 is free.\n"},
      {.name = "free, as JSON",
       .flags = {"lab-7", "--free", "--format", "json"},
       .calls = {kList, R"(ReleaseAppliance station_id: "9b00")"},
       .out = "{}\n"},
      {.name = "free someone else's",
       .flags = {"lab-7", "--free", "--force"},
       .calls = {kList,
                 R"(OverrideReservation station_id: "9b00" action: OVERRIDE_ACTION_RELEASE)"},
       .out = "lab-7 is free.\n"},
      {.name = "take it",
       .flags = {"lab-7", "--force", "--reason", "EVT", "--timeout", "30m"},
       .calls = {kList, take + R"( reason: "EVT" idle_timeout_seconds: 1800)"},
       .out = kHeld8h},
      {.name = "a refusal without --wait ends it",
       .refusals = {grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "lab-7 is held by Ana")},
       .flags = {"lab-7"},
       .calls = {kList, kReserve7},
       .err = "tavrik: lab-7 is held by Ana\n",
       .status = 1},
      {.name = "an offline Station",
       .refusals = {offline},
       .flags = {"lab-7"},
       .calls = {kList, kReserve7},
       .err = "tavrik: cannot reach the station — it is offline\n",
       .status = 1},
      {.name = "--wait tries again every ten seconds until it is free",
       .held = mine(),
       .refusals = {heldByAna, heldByAna, grpc::Status::OK},
       .flags = {"lab-7", "--wait"},
       .calls = {kList, kReserve7, kReserve7, kReserve7, kGet7},
       .out = kHeld8h,
       .err = "lab-7 is held by Ana. Waiting…\nlab-7 is held by Ana. Waiting…\n",
       .sleeps = {10s, 10s}},
      // Refused as FailedPrecondition too, but it would never come free.
      {.name = "--wait ends for an offline Station",
       .refusals = {offline},
       .flags = {"lab-7", "--wait"},
       .calls = {kList, kReserve7},
       .err = "tavrik: cannot reach the station — it is offline\n",
       .status = 1},
      {.name = "an unknown Station",
       .flags = {"lab-9"},
       .calls = {kList},
       .err = kNotFound9,
       .status = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fresh() gives each row its own clock, so the recorded sleeps start empty.
    fresh();
    // A wait that would never end fails the row instead of hanging.
    cli().clock().onSleep = [this] {
      if (cli().clock().sleeps().size() >= 5) cli().interrupt();
    };
    hold(c.held);
    refuse(c.refusals);
    // Every row names its Station with --station, so the stored selection plays no part.
    Args args{"station", "reserve", "--station"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    expectRun(args, c.calls, c.out, c.err, c.status);
    // Rows without --wait must record no sleep at all.
    EXPECT_EQ(cli().clock().sleeps(), c.sleeps);
  }
}

TEST_F(StationReserve, AnInterruptDuringAPauseEndsTheWait) {
  refuse({grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "lab-7 is held by Ana.")});
  // The interrupt arrives during the first pause, so exactly one 10 s sleep is recorded and no
  // second ReserveAppliance is sent.
  cli().clock().onSleep = [this] { cli().interrupt(); };
  expectRun({"station", "reserve", "--wait", "--station", "lab-7"}, {kList, kReserve7}, "",
            "lab-7 is held by Ana. Waiting…\ntavrik: stopped waiting for lab-7\n", 1);
  EXPECT_EQ(cli().clock().sleeps(), (std::vector<std::chrono::nanoseconds>{10s}));
}

TEST_F(StationReserve, TheActiveStationIsTakenAsItIs) {
  hold(mine());
  signIn();
  // A stored selection is used without listing Stations, so the run makes no ListAppliances call.
  // With no stored name, the text names the Station by its ID.
  selectStation("9b00", "");
  expectRun({"bench", "reserve"}, {kReserve7, kGet7},
            "You hold 9b00. It is freed after 8h without activity.\n", deprecated("reserve"), 0);
}

class StationStatus : public StationReserve {};

TEST_F(StationStatus, CommandLineMistakes) {
  expectRefused({
      {{"station", "status", "--station", "lab-7", "extra"},
       "tavrik: unknown command \"extra\" for \"tavrik station status\"\n"},
      {{"station", "status", "--station", "lab-7", "--format", "yaml"},
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
      {{"station", "status", "--station"}, "tavrik: flag needs an argument: --station\n"},
  });
}

// The view's keys are bold whatever the output, as every key/value view's are.
std::string withBoldKeys(std::string view) {
  // Wraps each key found at the start of a line in bold-on and bold-off sequences. A key counts
  // only when it sits between a leading and a trailing space: " Station  lab-7" becomes "
  // \x1b[1mStation\x1b[0m  lab-7".
  for (const char* key : {"Station", "Held by", "Reason", "Since", "Expires", "Request"}) {
    const std::string plain = std::string(" ") + key + " ";
    for (size_t at = view.find(plain); at != std::string::npos; at = view.find(plain, at + 1)) {
      // Skips matches that are not at the start of a line, such as a key word inside a value.
      if (at != 0 && view[at - 1] != '\n') continue;
      view.replace(at + 1, std::strlen(key), std::string("\x1b[1m") + key + "\x1b[0m");
    }
  }
  return view;
}

TEST_F(StationStatus, Runs) {
  // Acquired two hours ago and expiring in eight by the CLI clock, with a request the caller made,
  // so every row of the view appears.
  v1::Reservation byAna;
  byAna.set_kind(v1::RESERVATION_KIND_MANUAL);
  byAna.set_holder_name("Ana");
  byAna.set_reason("rev B bring-up");
  *byAna.mutable_acquired_at() = fromNow(-2 * 3600);
  *byAna.mutable_expires_at() = fromNow(8 * 3600);
  byAna.mutable_request()->set_by_caller(true);
  byAna.mutable_request()->set_message("EVT at 3pm");
  // A run's hold has a reason set, but the text view must hide it while JSON still shows it.
  v1::Reservation byRun;
  byRun.set_kind(v1::RESERVATION_KIND_RUN);
  byRun.set_holder_name("Ben");
  byRun.set_reason("hidden for runs");
  struct Case {
    std::string name;
    std::optional<v1::Reservation> held;
    Args args;
    // Every row lists Stations to resolve lab-7 and then asks for its reservation, unless the
    // Station is unknown.
    Calls calls = {kList, kGet7};
    // Times print in UTC, as the fixture fixed, each with a relative part, and an expiry reads if
    // idle. JSON leaves out unset timestamps and writes the int64 timeout as a string.
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {.name = "free",
       .args = {"station", "status", "--station", "lab-7"},
       .out = "lab-7 is free.\n"},
      {.name = "held by a person",
       .held = byAna,
       .args = {"station", "status", "--station", "lab-7"},
       .out = withBoldKeys(" Station  lab-7                            \n"
                           " Held by  Ana                              \n"
                           " Reason   rev B bring-up                   \n"
                           " Since    2025-12-31 22:00 (2h ago)        \n"
                           " Expires  2026-01-01 08:00 (in 8h) if idle \n"
                           " Request  You asked for it: EVT at 3pm     \n")},
      {.name = "held by a run, its reason not shown",
       .held = byRun,
       .args = {"station", "status", "--station", "lab-7"},
       .out = withBoldKeys(" Station  lab-7                        \n"
                           " Held by  a runbook run started by Ben \n")},
      {.name = "free, as JSON",
       .args = {"station", "status", "--station", "lab-7", "--format", "json"},
       .out = "{}\n"},
      {.name = "the bench copy, as JSON",
       .held = byRun,
       .args = {"bench", "status", "--station", "lab-7", "--format", "json"},
       .out = "{\n  \"reservation\": {\n    \"kind\": \"RESERVATION_KIND_RUN\",\n"
              "    \"holderName\": \"Ben\",\n    \"reason\": \"hidden for runs\",\n"
              "    \"runId\": \"\",\n    \"updateVersion\": \"\",\n    \"heldByCaller\": false,\n"
              "    \"idleTimeoutSeconds\": \"0\"\n  }\n}\n",
       .err = deprecated("status")},
      {.name = "an unknown Station",
       .args = {"station", "status", "--station", "lab-9"},
       .calls = {kList},
       .err = kNotFound9,
       .status = 1},
      {.name = "an unknown Station, the bench copy",
       .args = {"bench", "status", "--station", "lab-9"},
       .calls = {kList},
       .err = deprecated("status") + kNotFound9,
       .status = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // hold replaces the answer for each row, and nullopt rows see the Station as free.
    hold(c.held);
    expectRun(c);
  }
}

class StationRequest : public StationReserve {
 protected:
  void SetUp() override {
    StationReserve::SetUp();
    // Refuses a request whose message is again; otherwise answers with a hold by the named holder
    // from anas().
    cloud_.onUnary<v1::RequestReservationRequest, v1::RequestReservationResponse>(
        "/tavrik.v1.AdminService/RequestReservation", [](const auto& req, auto* resp, const auto&) {
          if (req.message() == "again") {
            return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                "a request is already waiting");
          }
          *resp->mutable_reservation() = anas();
          return grpc::Status::OK;
        });
    // On decline, the answer has no holder name and held_by_caller set, which the command reports
    // as keeping the Station. On accept, the holder is the one who asked.
    cloud_.onUnary<v1::AnswerReservationRequestRequest, v1::AnswerReservationRequestResponse>(
        "/tavrik.v1.AdminService/AnswerReservationRequest",
        [](const auto& req, auto* resp, const auto&) {
          v1::Reservation r = anas();
          if (!req.accept()) {
            r.clear_holder_name();
            r.set_held_by_caller(true);
          }
          *resp->mutable_reservation() = r;
          return grpc::Status::OK;
        });
  }
  // Static, so the handlers can call it without capturing the fixture.
  static v1::Reservation anas() {
    v1::Reservation r;
    r.set_kind(v1::RESERVATION_KIND_MANUAL);
    r.set_holder_name("Ana");
    return r;
  }
};

TEST_F(StationRequest, CommandLineMistakes) {
  // handoff takes exactly one word, accept or decline; request takes none.
  expectRefused({
      {{"station", "request", "--station", "lab-7", "--format", "yaml"},
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
      {{"station", "request", "--station", "lab-7", "now"},
       "tavrik: unknown command \"now\" for \"tavrik station request\"\n"},
      {{"station", "handoff", "yes", "--station", "lab-7"},
       "tavrik: answer a request with accept or decline, not \"yes\"\n"},
      {{"station", "handoff", "--station", "lab-7"}, "tavrik: accepts 1 arg(s), received 0\n"},
      {{"station", "handoff", "accept", "decline", "--station", "lab-7"},
       "tavrik: accepts 1 arg(s), received 2\n"},
      {{"station", "handoff", "accept", "--station", "lab-7", "--format", "yaml"},
       "tavrik: unknown --format \"yaml\" (want text or json)\n"},
  });
}

TEST_F(StationRequest, RequestAndHandoffRuns) {
  struct Case {
    std::string name;
    Args args;
    // An accept sends accept: true, while a decline sends nothing for that field because false is
    // the default. The answer word matches ignoring case.
    Calls calls;
    std::string out;
    std::string err;
    int status = 0;
  } cases[] = {
      {.name = "a request with a note",
       .args = {"station", "request", "--station", "lab-7", "--message", "I need it at 3pm"},
       .calls = {kList, R"(RequestReservation station_id: "9b00" message: "I need it at 3pm")"},
       .out = "Asked Ana for lab-7. You get a notification when they answer.\n"},
      {.name = "the bench copy, as JSON",
       .args = {"bench", "request", "--station", "lab-7", "--format", "json"},
       .calls = {kList, R"(RequestReservation station_id: "9b00")"},
       .out = "{\n  \"reservation\": {\n    \"kind\": \"RESERVATION_KIND_MANUAL\",\n"
              "    \"holderName\": \"Ana\",\n    \"reason\": \"\",\n    \"runId\": \"\",\n"
              "    \"updateVersion\": \"\",\n    \"heldByCaller\": false,\n"
              "    \"idleTimeoutSeconds\": \"0\"\n  }\n}\n",
       .err = deprecated("request")},
      {.name = "a refused request shows the cloud's message",
       .args = {"station", "request", "--station", "lab-7", "--message", "again"},
       .calls = {kList, R"(RequestReservation station_id: "9b00" message: "again")"},
       .err = "tavrik: a request is already waiting\n",
       .status = 1},
      {.name = "accepted, in any case",
       .args = {"station", "handoff", "ACCEPT", "--station", "lab-7"},
       .calls = {kList, R"(AnswerReservationRequest station_id: "9b00" accept: true)"},
       .out = "Ana now holds lab-7.\n"},
      {.name = "declined",
       .args = {"station", "handoff", "decline", "--station", "lab-7"},
       .calls = {kList, R"(AnswerReservationRequest station_id: "9b00")"},
       .out = "You keep lab-7.\n"},
      {.name = "an unknown Station",
       .args = {"station", "request", "--station", "lab-9"},
       .calls = {kList},
       .err = kNotFound9,
       .status = 1},
      {.name = "an unknown Station to answer for",
       .args = {"station", "handoff", "accept", "--station", "lab-9"},
       .calls = {kList},
       .err = kNotFound9,
       .status = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(c);
  }
}

// ---- station unit

class StationUnit : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    serveFleet();
    // One part and one active unit with a serial, kept in records_ so that ListUnits and the
    // SetUnit handler can both find them.
    shield_ = records_.addPart("Shield", "1.2", "SH-12");
    unit_ = records_.addUnit(shield_, {{"serial", "SN-99120"}});
    // Refuses any change for lab-3's ID. Otherwise it echoes the unit ID and, when one is set,
    // that unit's display name from records_. The handler captures this, and the fixture lives for
    // the whole test.
    cloud_.onUnary<v1::SetUnitRequest, v1::SetUnitResponse>(
        "/tavrik.v1.AdminService/SetUnit", [this](const auto& req, auto* resp, const auto&) {
          if (req.station_id() == "7f3a9c01") {
            return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                "lab-3 is running a runbook");
          }
          resp->set_unit_id(req.unit_id());
          // An empty unit_id is a clear, so only a set unit gets a display name.
          if (!req.unit_id().empty()) {
            resp->set_unit_display_name(records_.unit(req.unit_id()).display_name());
          }
          return grpc::Status::OK;
        });
  }

  // Built from cloud_, which is declared earlier and so already exists.
  testkit::FakeRecords records_{cloud_};
  v1::Part shield_;
  v1::Unit unit_;
};

TEST_F(StationUnit, Arguments) {
  // Both words are needed unless --clear is given. --clear=false counts as absent, and --clear
  // together with a unit is refused.
  expectRefused({
      {{"station", "unit"},
       "tavrik: name the Station, then the unit: tavrik station unit <station> <unit>\n"},
      {{"station", "unit", "--clear"},
       "tavrik: name the Station, then the unit: tavrik station unit <station> <unit>\n"},
      {{"station", "unit", "lab-7"}, "tavrik: name the unit lab-7 should hold, or pass --clear\n"},
      {{"station", "unit", "lab-7", "--clear=false"},
       "tavrik: name the unit lab-7 should hold, or pass --clear\n"},
      {{"station", "unit", "lab-7", "SN-99120", "--clear"},
       "tavrik: --clear takes no unit: tavrik station unit lab-7 --clear\n"},
  });
}

TEST_F(StationUnit, SetsAndClears) {
  // The unit ID comes from records_, so the expected call is built at run time.
  const std::string setLab7 = R"(SetUnit station_id: "9b00" unit_id: ")" + unit_.unit_id() + "\"";
  struct Case {
    std::string name;
    Args args;
    // A unit is found by its words joined with spaces, or by a search ignoring case, first among
    // active units; all units are listed only when none of those matches. A clear sends SetUnit
    // without a unit_id.
    Calls calls;
    std::string out, err;
    int status = 0;
  } cases[] = {
      {"the unit's name in unquoted words",
       {"station", "unit", "lab-7", "Shield", "1.2", "-", "SN-99120"},
       {kList, "ListUnits filter: UNIT_FILTER_ACTIVE", setLab7},
       "lab-7 now holds Shield 1.2 - SN-99120.\n"},
      {"a search that finds one unit",
       {"station", "unit", "LAB-7", "sn-99120"},
       {kList, "ListUnits filter: UNIT_FILTER_ACTIVE", setLab7},
       "lab-7 now holds Shield 1.2 - SN-99120.\n"},
      {"cleared, on a Station without a name",
       {"station", "unit", "80aa", "--clear"},
       {kList, R"(SetUnit station_id: "80aa0000")"},
       "80aa0000 holds no unit now.\n"},
      {"an unknown Station before any unit is looked up",
       {"station", "unit", "lab-9", "SN-99120"},
       {kList},
       "",
       kNotFound9,
       1},
      {"no such unit",
       {"station", "unit", "lab-7", "SN-1"},
       {kList, "ListUnits filter: UNIT_FILTER_ACTIVE", "ListUnits filter: UNIT_FILTER_ALL"},
       "",
       "tavrik: no unit matches \"SN-1\" — run 'tavrik unit list' to see them\n",
       1},
      {"the cloud's refusal as it words it",
       {"station", "unit", "lab-3", "--clear"},
       {kList, R"(SetUnit station_id: "7f3a9c01")"},
       "",
       "tavrik: lab-3 is running a runbook\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRun(c.args, c.calls, c.out, c.err, c.status);
  }

  v1::Unit archived = unit_;
  archived.set_state(v1::UNIT_STATE_ARCHIVED);
  // Once archived, the unit drops out of the active list and is found only among all units, and
  // the command refuses it without calling SetUnit.
  records_.putUnit(archived);
  expectRun({"station", "unit", "lab-7", "SN-99120"},
            {kList, "ListUnits filter: UNIT_FILTER_ACTIVE", "ListUnits filter: UNIT_FILTER_ALL"},
            "", "tavrik: Shield 1.2 - SN-99120 is archived\n", 1);
}

}  // namespace
}  // namespace stationtest
}  // namespace tavrik
