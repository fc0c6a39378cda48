// The station, station label and controller list commands, run as the built
// binary against the fake cloud.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "cli/cmd/tavrik/groups.h"
#include "cli/internal/cliauth/store.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/cli_env.h"
#include "testing/fakecloud.h"
#include "testing/process.h"
#include "testing/scoped_env.h"

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;
using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::TempDir;
using namespace std::chrono_literals;

// The station group under a root, as the program builds it.
void addStationGroup(cmdline::Command& root) {
  cmdline::Command& bench = root.add(std::make_unique<cmdline::Command>("bench"));
  root.add(newStationCommand(bench));
}

constexpr char kListAppliances[] = "/tavrik.v1.AdminService/ListAppliances";
constexpr char kListLabels[] = "/tavrik.v1.AdminService/ListStationLabels";
constexpr char kCreateLabel[] = "/tavrik.v1.AdminService/CreateStationLabel";
constexpr char kUpdateLabel[] = "/tavrik.v1.AdminService/UpdateStationLabel";
constexpr char kDeleteLabel[] = "/tavrik.v1.AdminService/DeleteStationLabel";
constexpr char kSetLabels[] = "/tavrik.v1.AdminService/SetStationLabels";
constexpr char kReserve[] = "/tavrik.v1.AdminService/ReserveAppliance";
constexpr char kRelease[] = "/tavrik.v1.AdminService/ReleaseAppliance";
constexpr char kGetReservation[] = "/tavrik.v1.AdminService/GetReservation";
constexpr char kRequest[] = "/tavrik.v1.AdminService/RequestReservation";
constexpr char kAnswer[] = "/tavrik.v1.AdminService/AnswerReservationRequest";
constexpr char kOverride[] = "/tavrik.v1.AdminService/OverrideReservation";

constexpr char kKey[] = "key-123";

v1::StationLabel label(const std::string& id, const std::string& name, const std::string& colour,
                       const std::string& description = "") {
  v1::StationLabel l;
  l.set_id(id);
  l.set_name(name);
  l.set_color(colour);
  l.set_description(description);
  return l;
}

const v1::StationLabel kLine2 = label("l1", "line-2", "#2563eb", "Assembly line 2");
const v1::StationLabel kRack = label("l2", "rack", "#6b7280");
const v1::StationLabel kEvt = label("l3", "evt", "9");

v1::Controller station(const std::string& id, const std::string& name, bool connected) {
  v1::Controller c;
  c.set_controller_id(id);
  c.set_name(name);
  c.set_connected(connected);
  return c;
}

// lab-3 held by Ana with two labels, an unnamed Station, lab-7 held by a run.
std::vector<v1::Controller> fleet() {
  v1::Controller lab3 = station("7f3a9c01", "lab-3", true);
  lab3.set_reservation_status(v1::RESERVATION_STATUS_RESERVED);
  lab3.set_reserved_by("user:ana");
  lab3.set_reserved_by_name("Ana");
  lab3.set_unit_display_name("DUT-0042");
  lab3.set_peripheral_count(12);
  *lab3.add_station_labels() = kLine2;
  *lab3.add_station_labels() = kRack;
  v1::Controller unnamed = station("80aa0000", "", false);
  unnamed.set_reservation_status(v1::RESERVATION_STATUS_AVAILABLE);
  v1::Controller lab7 = station("9b00", "lab-7", true);
  lab7.set_reservation_status(v1::RESERVATION_STATUS_RESERVED);
  lab7.set_reserved_by("run:r1");
  lab7.set_peripheral_count(3);
  *lab7.add_station_labels() = kRack;
  return {lab3, unnamed, lab7};
}

bool carriesAll(const v1::Controller& c,
                const google::protobuf::RepeatedPtrField<std::string>& ids) {
  for (const auto& id : ids) {
    bool found = false;
    for (const auto& l : c.station_labels()) found = found || l.id() == id;
    if (!found) return false;
  }
  return true;
}

google::protobuf::Timestamp secondsFromNow(int64_t s) {
  google::protobuf::Timestamp t;
  t.set_seconds(std::time(nullptr) + s);
  return t;
}

std::string utcMinute(int64_t unixSeconds) {
  std::time_t t = unixSeconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// The text with its terminal style sequences removed.
std::string stripStyles(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && (isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) ++j;
      i = j;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Columns of a line of single-width characters (ASCII, "─", "…").
int columns(const std::string& line) {
  int n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The binary on a pseudo-terminal of a given size: standard input, output
// and error are all the terminal, so its output arrives as one stream.
class PtyRun {
 public:
  PtyRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
         unsigned short cols) {
    std::vector<std::string> argStore{TAVRIK_BINARY};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = 40;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~PtyRun() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads until the output holds needle; false at the end of output or on time-out.
  bool readUntil(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(needle) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }
  void type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }

  // Reads to the end and gives the exit status (-1 when killed or on time-out).
  int finish(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(deadline)) {
    }
    int status = 0;
    if (std::chrono::steady_clock::now() >= deadline) kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Everything the terminal showed, with "\r\n" read as "\n".
  std::string output() const {
    std::string out;
    for (size_t i = 0; i < output_.size(); ++i) {
      if (output_[i] == '\r' && i + 1 < output_.size() && output_[i + 1] == '\n') continue;
      out += output_[i];
    }
    return out;
  }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child has closed the terminal
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string output_;
};

class StationCLI : public ::testing::Test {
 protected:
  // The child's environment: signed in with an API key to the fake cloud.
  std::map<std::string, std::string> env(
      const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> e = {{"HOME", home_.path()},
                                            {"TAVRIK_CONFIG_DIR", configDir()},
                                            {"TZ", "UTC"},
                                            {"PATH", "/usr/bin:/bin"},
                                            {"SSL_CERT_FILE", cloud_.caFile()},
                                            {"TAVRIK_API_KEY", kKey},
                                            {"TAVRIK_SERVER", cloud_.address()}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  ProcessResult run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra = {}) {
    ProcessOptions opts;
    opts.env = env(extra);
    return testing_support::runProcess(TAVRIK_BINARY, args, opts);
  }
  // The same signed in with the active account's token instead of an API key.
  ProcessResult runAsAccount(const std::vector<std::string>& args) {
    ProcessOptions opts;
    opts.env = env();
    opts.env.erase("TAVRIK_API_KEY");
    opts.env.erase("TAVRIK_SERVER");
    return testing_support::runProcess(TAVRIK_BINARY, args, opts);
  }

  std::string configDir() const { return home_.path() + "/config"; }

  // An account "acct" on the fake cloud, made active, with a current token.
  void signIn(const std::string& token = "acct-token") {
    testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
    cliauth::Account a;
    a.Name = "acct";
    a.Server = cloud_.address();
    a.Role = "org_user";
    ASSERT_FALSE(cliauth::UpsertAccount(a));
    ASSERT_FALSE(cliauth::SetActiveAccount("acct"));
    cliauth::CachedTokens t;
    t.AccessToken = token;
    t.TokenType = "Bearer";
    t.ExpiresAt = std::chrono::system_clock::now() + 1h;
    ASSERT_FALSE(cliauth::SaveAccountTokens("acct", t));
  }
  void selectStation(const std::string& id, const std::string& name) {
    testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
    ASSERT_FALSE(cliauth::SetActiveStation("acct", id, name));
  }
  std::optional<cliauth::StationSelection> selectedStation() {
    testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
    auto sel = cliauth::ActiveStation("acct");
    EXPECT_TRUE(sel.ok()) << sel.error().text();
    return sel.ok() ? *sel : std::nullopt;
  }

  // The organisation the fake serves. ListAppliances honours label_ids and,
  // with pageSize, answers a page at a time.
  void serve(std::vector<v1::Controller> stations, std::vector<v1::StationLabel> labels,
             int pageSize = 0) {
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        kListAppliances, [stations, pageSize](const auto& req, auto* resp, const auto&) {
          std::vector<v1::Controller> shown;
          for (const auto& c : stations) {
            if (carriesAll(c, req.label_ids())) shown.push_back(c);
          }
          size_t from = req.page().page_token().empty() ? 0 : std::stoul(req.page().page_token());
          size_t to = pageSize > 0 ? std::min(shown.size(), from + pageSize) : shown.size();
          for (size_t i = from; i < to; ++i) *resp->add_controllers() = shown[i];
          if (to < shown.size()) resp->mutable_page()->set_next_page_token(std::to_string(to));
          resp->mutable_page()->set_total_count(static_cast<int>(shown.size()));
          return grpc::Status::OK;
        });
    cloud_.onUnary<v1::ListStationLabelsRequest, v1::ListStationLabelsResponse>(
        kListLabels, [labels](const auto&, auto* resp, const auto&) {
          for (const auto& l : labels) *resp->add_labels() = l;
          return grpc::Status::OK;
        });
  }
  void serveFleet() { serve(fleet(), {kLine2, kRack, kEvt}); }

  size_t callCount(const std::string& method) const { return cloud_.callsTo(method).size(); }

  TempDir home_;
  testkit::FakeCloud cloud_;
};

// ---- station list and controller list

// Names from the cloud reach a terminal with their control characters shown,
// never obeyed; JSON carries them exactly.
TEST_F(StationCLI, OutsideTextIsEscapedInTextAndExactInJSON) {
  const std::string hostile = "lab\x1b]52;c;aGk=\x07\nx\xc2\x9b";
  serve({station("9b00", hostile, true)}, {});
  auto r = run({"station", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("lab\\x1b]52;c;aGk=\\a\\nx\\u009b"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << "heading, rule and one row";

  r = run({"station", "list", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("lab\\u001b]52;c;aGk=\\u0007\\nx\u009b"), std::string::npos) << r.out;

  // The ambiguity list quotes names too.
  serve({station("9b00", "a\x1b[2Jb", true), station("9b01", "a\x1b[2Jb", true)}, {});
  r = run({"station", "status", "--station", "9b0"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

// A key gRPC would abort on is one line and exit status 1, not a crash.
TEST_F(StationCLI, AnUnsendableKeyIsOneLine) {
  serveFleet();
  auto r = run({"station", "list"}, {{"TAVRIK_API_KEY", "key\x01more"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "tavrik: TAVRIK_API_KEY holds a control character: set it to the API key alone, as it "
            "was issued\n");
  EXPECT_EQ(callCount(kListAppliances), 0u);
}

TEST_F(StationCLI, ListPrintsTheTableAtNaturalWidthsWithoutATerminal) {
  serveFleet();
  const std::string table =
      " STATION   STATUS        RESERVATION    UNIT      PERIPHERALS  LABELS       \n"
      "────────────────────────────────────────────────────────────────────────────\n"
      " lab-3     connected     Ana            DUT-0042  12           line-2, rack \n"
      " 80aa0000  disconnected  free                     0                         \n"
      " lab-7     connected     a runbook run            3            rack         \n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"station", "list"}, {"controller", "list", "ignored", "words"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, table) << args[0];
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(StationCLI, ListMarksTheActiveStation) {
  serveFleet();
  signIn();
  selectStation("9b00", "lab-7");
  auto r = run({"station", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto rows = lines(r.out);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  EXPECT_EQ(rows[0].rfind("    STATION ", 0), 0u) << r.out;
  EXPECT_EQ(rows[2].rfind("    lab-3 ", 0), 0u) << r.out;
  EXPECT_EQ(rows[4].rfind(" *  lab-7 ", 0), 0u) << r.out;

  // A selection that is not in the list keeps the column, empty.
  selectStation("gone", "");
  r = run({"station", "list"});
  rows = lines(r.out);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  EXPECT_EQ(rows[0].rfind("   STATION ", 0), 0u) << r.out;
  EXPECT_EQ(rows[2].rfind("   lab-3 ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('*'), std::string::npos) << r.out;
}

TEST_F(StationCLI, ListEmptyAndJSON) {
  serve({}, {kRack});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"station", "list"}, "No stations connected.\n"},
      {{"station", "list", "--format", "json"}, "[]\n"},
      {{"station", "list", "--label", "rack"}, "No Station carries that label.\n"},
      {{"station", "list", "--label", "rack", "--label", "RACK"},
       "No Station carries every one of those labels.\n"},
      {{"station", "list", "--label", "rack", "--format", "json"}, "[]\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }

  serveFleet();
  auto r = run({"station", "list", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("[\n  {\n    \"applianceId\": \"7f3a9c01\",\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\"stationLabels\": [\n      {\n        \"id\": \"l1\",\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"reservedByName\": \"Ana\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"connected\": false"), std::string::npos) << "defaults are emitted";
}

TEST_F(StationCLI, ListLabelFilterSendsEachLabelOnce) {
  serveFleet();
  auto r = run({"station", "list", "--label", "RACK", "--label", "rack", "--label", "line-2"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("lab-7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" lab-3 "), std::string::npos) << r.out;
  auto calls = cloud_.callsTo(kListAppliances);
  ASSERT_EQ(calls.size(), 1u);
  auto req = calls[0].request<v1::ListAppliancesRequest>();
  EXPECT_EQ(std::vector<std::string>(req.label_ids().begin(), req.label_ids().end()),
            (std::vector<std::string>{"l2", "l1"}));
  EXPECT_FALSE(req.has_page());
  EXPECT_FALSE(req.has_connected_filter());

  // An unknown name fails before the Station list is asked for.
  r = run({"station", "list", "--label", "rack", "--label", "line-9"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tavrik: no Station label named \"line-9\" — run 'tavrik station label list' to see "
            "the labels\n");
  EXPECT_EQ(callCount(kListAppliances), 1u);
}

TEST_F(StationCLI, ListFailures) {
  struct Case {
    std::string name;
    grpc::Status status;
    std::string err;
  } cases[] = {
      {"a refused filter shows the cloud's message",
       grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "label_ids: too many labels"),
       "tavrik: label_ids: too many labels\n"},
      {"a missing permission", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"),
       "tavrik: not authorized — ask an Admin of your organization for access\n"},
      {"a rejected key", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad key"),
       "tavrik: not signed in — run 'tavrik auth login <server>'\n"},
  };
  for (const auto& c : cases) {
    cloud_.onUnary<v1::ListAppliancesRequest, v1::ListAppliancesResponse>(
        kListAppliances, [&c](const auto&, auto*, const auto&) { return c.status; });
    auto r = run({"station", "list"});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  auto r = run({"station", "list", "--format", "yaml"});
  EXPECT_EQ(r.err, "tavrik: unknown --format \"yaml\" (want text or json)\n");
  EXPECT_EQ(callCount(kListAppliances), std::size(cases));
}

TEST_F(StationCLI, CallsCarryTheCredentialAndOnlyAnAccountsOverride) {
  serveFleet();
  signIn("acct-token");
  {
    testkit::ScopedEnv scope("TAVRIK_CONFIG_DIR", configDir());
    ASSERT_FALSE(cliauth::SetOrgOverride("acct", "org-9", "Other Org"));
  }
  auto r = run({"station", "list", "--label", "rack"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const auto& call : cloud_.calls()) {
    EXPECT_EQ(call.info.meta("authorization"), std::string("Bearer ") + kKey) << call.info.method;
    EXPECT_FALSE(call.info.hasMeta("x-tavrik-org-override")) << call.info.method;
  }
  const size_t before = cloud_.calls().size();

  r = runAsAccount({"station", "list", "--label", "rack"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto calls = cloud_.calls();
  ASSERT_EQ(calls.size(), before + 2);
  for (size_t i = before; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].info.meta("authorization"), "Bearer acct-token") << calls[i].info.method;
    EXPECT_EQ(calls[i].info.meta("x-tavrik-org-override"), "org-9") << calls[i].info.method;
  }
}

// The table is fitted to the terminal: stretched to a wide one, wrapped in
// a narrow one, label colours shown.
TEST_F(StationCLI, ListFitsTheTableToTheTerminal) {
  serveFleet();
  struct Case {
    unsigned short cols;
  } cases[] = {{120}, {60}};
  for (const auto& c : cases) {
    PtyRun pty({"station", "list"}, env({{"TERM", "xterm-256color"}}), c.cols);
    ASSERT_TRUE(pty.started());
    EXPECT_EQ(pty.finish(), 0) << pty.output();
    const std::string out = pty.output();
    EXPECT_NE(out.find("\x1b["), std::string::npos) << "label colours at a colour terminal";
    auto rows = lines(stripStyles(out));
    ASSERT_GE(rows.size(), 5u) << out;
    for (const auto& row : rows) EXPECT_EQ(columns(row), c.cols) << c.cols << ": [" << row << "]";
    if (c.cols == 60) {
      EXPECT_GT(rows.size(), 5u) << "narrow cells wrap onto more lines\n" << out;
    }
  }
}

// ---- station use and clear

TEST_F(StationCLI, UseStoresTheStationForTheAccount) {
  v1::Controller upper = station("7fa1", "LAB-3", true);
  v1::Controller b = station("80b2", "lab-3b", true);
  v1::Controller unnamed = station("c0de", "", true);
  serve({upper, b, unnamed}, {});
  signIn();
  struct Case {
    std::string ref;
    std::string out;
    std::string id;
    std::string name;
  } cases[] = {
      {"lab-3", "You are now using \"LAB-3\"\n", "7fa1", "LAB-3"},
      {"80B", "You are now using \"lab-3b\"\n", "80b2", "lab-3b"},
      {"c0", "You are now using \"\"\n", "c0de", ""},
  };
  for (const auto& c : cases) {
    auto r = run({"station", "use", c.ref});
    ASSERT_EQ(r.exitCode, 0) << c.ref << ": " << r.err;
    EXPECT_EQ(r.out, c.out);
    auto sel = selectedStation();
    ASSERT_TRUE(sel.has_value()) << c.ref;
    EXPECT_EQ(sel->ID, c.id);
    EXPECT_EQ(sel->Name, c.name);
  }
}

TEST_F(StationCLI, UseFailuresStoreNothing) {
  serve({station("7fa1", "lab-3", true), station("lab-30000", "x", true)}, {});
  struct Case {
    std::string ref;
    std::string err;
  } cases[] = {
      {"lab-3",
       "tavrik: station \"lab-3\" is ambiguous — matches 2 stations:\n  lab-3  (7fa1)\n"
       "  x  (lab-30000)\nspecify a more precise name or full ID\n"},
      {"nope",
       "tavrik: station \"nope\" not found — run 'tavrik station list' to see available "
       "stations\n"},
  };
  signIn();
  for (const auto& c : cases) {
    auto r = run({"station", "use", c.ref});
    EXPECT_EQ(r.exitCode, 1) << c.ref;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(selectedStation().has_value()) << c.ref;
  }
}

TEST_F(StationCLI, UseWithoutAnAccountFailsAfterTheLookUp) {
  serve({station("7fa1", "lab-3", true)}, {});
  auto r = run({"station", "use", "lab-3"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "tavrik: no active account: run 'tavrik auth login <server>' first\n");
  EXPECT_EQ(callCount(kListAppliances), 1u);
}

TEST_F(StationCLI, UseFindsAStationOnALaterPage) {
  std::vector<v1::Controller> many;
  for (int i = 0; i < 7; ++i)
    many.push_back(station("id" + std::to_string(i), "s" + std::to_string(i), true));
  serve(many, {}, 3);
  signIn();
  auto r = run({"station", "use", "s6"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "You are now using \"s6\"\n");
  auto calls = cloud_.callsTo(kListAppliances);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].request<v1::ListAppliancesRequest>().has_page());
  EXPECT_EQ(calls[2].request<v1::ListAppliancesRequest>().page().page_token(), "6");
}

TEST_F(StationCLI, ClearAndTheBenchCopies) {
  serve({station("7fa1", "lab-3", true)}, {});
  auto r = run({"station", "clear"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "No active account.\n");

  signIn();
  r = run({"bench", "use", "lab-3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "You are now using \"lab-3\"\n");
  EXPECT_EQ(r.err, "Command \"use\" is deprecated, use 'tavrik station use' instead\n");
  ASSERT_TRUE(selectedStation().has_value());

  for (const auto& args :
       std::vector<std::vector<std::string>>{{"station", "clear", "extra"}, {"bench", "clear"}}) {
    r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Active Station cleared.\n");
    EXPECT_FALSE(selectedStation().has_value());
  }
  EXPECT_EQ(callCount(kListAppliances), 1u) << "clear needs no connection";
}

// ---- station label

TEST_F(StationCLI, LabelList) {
  serve({}, {});
  auto r = run({"station", "label", "list"});
  EXPECT_EQ(r.out, "No Station labels yet. Define one with 'tavrik station label create'.\n");
  r = run({"station", "label", "list", "--format", "json"});
  EXPECT_EQ(r.out, "[]\n");

  serveFleet();
  r = run({"station", "label", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            " LABEL   COLOR    DESCRIPTION     \n"
            "──────────────────────────────────\n"
            " line-2  #2563eb  Assembly line 2 \n"
            " rack    #6b7280                  \n"
            " evt     9                        \n");
  r = run({"station", "label", "list", "--format", "json"});
  EXPECT_EQ(r.out.rfind("[\n  {\n    \"id\": \"l1\",\n    \"name\": \"line-2\",\n", 0), 0u)
      << r.out;
}

TEST_F(StationCLI, LabelCreate) {
  cloud_.onUnary<v1::CreateStationLabelRequest, v1::CreateStationLabelResponse>(
      kCreateLabel, [](const auto& req, auto* resp, const auto&) {
        if (req.name() == "taken") {
          return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "a label named taken exists");
        }
        *resp->mutable_label() = label("l9", req.name(), req.color(), req.description());
        return grpc::Status::OK;
      });
  struct Case {
    std::vector<std::string> args;
    std::string color;
    std::string description;
    std::string out;
  } cases[] = {
      {{"line-2"}, "#6b7280", "", "Created Station label line-2.\n"},
      {{"line-2", "--color", "#2563eb", "--description", "Assembly line 2"},
       "#2563eb",
       "Assembly line 2",
       "Created Station label line-2.\n"},
      {{"x", "--format", "json"},
       "#6b7280",
       "",
       "{\n  \"id\": \"l9\",\n  \"name\": \"x\",\n  \"color\": \"#6b7280\",\n"
       "  \"description\": \"\"\n}\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"station", "label", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto req = cloud_.callsTo(kCreateLabel).back().request<v1::CreateStationLabelRequest>();
    EXPECT_EQ(req.name(), c.args[0]);
    EXPECT_EQ(req.color(), c.color);
    EXPECT_EQ(req.description(), c.description);
  }
  auto r = run({"station", "label", "create", "taken"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "tavrik: a label named taken exists\n");
}

TEST_F(StationCLI, LabelEdit) {
  serveFleet();
  cloud_.onUnary<v1::UpdateStationLabelRequest, v1::UpdateStationLabelResponse>(
      kUpdateLabel, [](const auto& req, auto* resp, const auto&) {
        *resp->mutable_label() = label(req.id(), req.name(), req.color(), req.description());
        return grpc::Status::OK;
      });
  struct Case {
    std::vector<std::string> args;
    v1::StationLabel sent;
    std::string out;
  } cases[] = {
      {{"LINE-2", "--description", ""},
       label("l1", "line-2", "#2563eb", ""),
       "Updated Station label line-2.\n"},
      {{"line-2", "--name", "line-2b", "--color", "#16a34a"},
       label("l1", "line-2b", "#16a34a", "Assembly line 2"),
       "Updated Station label line-2b.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"station", "label", "edit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto req = cloud_.callsTo(kUpdateLabel).back().request<v1::UpdateStationLabelRequest>();
    EXPECT_EQ(req.id(), c.sent.id());
    EXPECT_EQ(req.name(), c.sent.name());
    EXPECT_EQ(req.color(), c.sent.color());
    EXPECT_EQ(req.description(), c.sent.description());
  }

  const size_t before = cloud_.calls().size();
  auto r = run({"station", "label", "edit", "line-2"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "tavrik: say what to change: pass --name, --color or --description\n");
  r = run({"station", "label", "edit", "line-9", "--name", "x"});
  EXPECT_EQ(r.err,
            "tavrik: no Station label named \"line-9\" — run 'tavrik station label list' to see "
            "the labels\n");
  EXPECT_EQ(cloud_.calls().size(), before + 1) << "only the label list of the second run";
}

TEST_F(StationCLI, LabelDelete) {
  serveFleet();
  cloud_.onUnary<v1::DeleteStationLabelRequest, v1::DeleteStationLabelResponse>(
      kDeleteLabel, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });

  auto r = run({"station", "label", "delete", "RACK"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "tavrik: this needs confirmation and stdin is not a terminal: pass --force to proceed "
            "without it\n");
  EXPECT_EQ(callCount(kDeleteLabel), 0u);

  r = run({"station", "label", "delete", "RACK", "--force"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted Station label rack.\n");
  ASSERT_EQ(callCount(kDeleteLabel), 1u);
  EXPECT_EQ(cloud_.callsTo(kDeleteLabel)[0].request<v1::DeleteStationLabelRequest>().id(), "l2");

  r = run({"station", "label", "delete", "line-2", "--force", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"deleted\": true,\n  \"label\": {\n    \"id\": \"l1\",\n    \"name\": "
            "\"line-2\",\n    \"color\": \"#2563eb\",\n    \"description\": \"Assembly line 2\"\n"
            "  }\n}\n");

  // At a terminal it asks; only yes deletes.
  struct Case {
    std::string answer;
    bool deletes;
  } cases[] = {{"n\n", false}, {"YES\n", true}, {"\n", false}};
  for (const auto& c : cases) {
    const size_t before = callCount(kDeleteLabel);
    PtyRun pty({"station", "label", "delete", "evt"}, env(), 80);
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.readUntil(
        "Delete Station label \"evt\"? It comes off every Station that carries it. [y/N] "))
        << pty.output();
    pty.type(c.answer);
    EXPECT_EQ(pty.finish(), 0) << pty.output();
    EXPECT_EQ(callCount(kDeleteLabel), before + (c.deletes ? 1 : 0)) << c.answer;
    EXPECT_EQ(pty.output().find("Aborted.") != std::string::npos, !c.deletes) << pty.output();
  }
}

TEST_F(StationCLI, LabelAddAndRemove) {
  serveFleet();
  cloud_.onUnary<v1::SetStationLabelsRequest, v1::SetStationLabelsResponse>(
      kSetLabels, [](const auto& req, auto* resp, const auto&) {
        v1::Controller c =
            station(req.station_id(), req.station_id() == "80aa0000" ? "" : "lab-3", true);
        for (const auto& id : req.label_ids()) {
          for (const auto& l : {kLine2, kRack, kEvt}) {
            if (l.id() == id) *c.add_station_labels() = l;
          }
        }
        *resp->mutable_controller() = c;
        return grpc::Status::OK;
      });
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> sent;
    std::string out;
  } cases[] = {
      {{"add", "lab-3", "evt", "EVT", "rack"},
       {"l1", "l2", "l3"},
       "lab-3 now carries line-2, rack, evt.\n"},
      {{"remove", "lab-3", "line-2"}, {"l2"}, "lab-3 now carries rack.\n"},
      {{"remove", "lab-3", "evt"}, {"l1", "l2"}, "lab-3 now carries line-2, rack.\n"},
      {{"remove", "lab-3", "line-2", "rack"}, {}, "lab-3 carries no labels now.\n"},
      {{"add", "80aa", "rack"}, {"l2"}, "80aa0000 now carries rack.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"station", "label"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    auto req = cloud_.callsTo(kSetLabels).back().request<v1::SetStationLabelsRequest>();
    EXPECT_EQ(std::vector<std::string>(req.label_ids().begin(), req.label_ids().end()), c.sent)
        << c.args[0] << " " << c.args.back();
  }

  auto r = run({"station", "label", "add", "lab-3", "rack", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\n  \"applianceId\": \"7f3a9c01\",\n", 0), 0u) << r.out;

  // Unknown Stations and labels change nothing.
  const size_t sets = callCount(kSetLabels);
  struct Failure {
    std::vector<std::string> args;
    std::string err;
  } failures[] = {
      {{"add", "lab-9", "rack"},
       "tavrik: station \"lab-9\" not found — run 'tavrik station list' to see available "
       "stations\n"},
      {{"remove", "lab-3", "rack", "line-9"},
       "tavrik: no Station label named \"line-9\" — run 'tavrik station label list' to see the "
       "labels\n"},
      {{"add", "lab-3"}, "tavrik: requires at least 2 arg(s), only received 1\n"},
  };
  for (const auto& f : failures) {
    std::vector<std::string> args{"station", "label"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, f.err);
  }
  EXPECT_EQ(callCount(kSetLabels), sets);
}

// ---- reservations

// lab-7 of fleet(), and what the fake answers about its reservation.
class ReserveCLI : public StationCLI {
 protected:
  void SetUp() override {
    serveFleet();
    cloud_.onUnary<v1::GetReservationRequest, v1::GetReservationResponse>(
        kGetReservation, [this](const auto&, auto* resp, const auto&) {
          std::lock_guard<std::mutex> lock(mu_);
          if (held_) *resp->mutable_reservation() = *held_;
          return grpc::Status::OK;
        });
    cloud_.onUnary<v1::ReserveApplianceRequest, v1::ReserveApplianceResponse>(
        kReserve, [this](const auto&, auto*, const auto&) {
          std::lock_guard<std::mutex> lock(mu_);
          reserveTimes_.push_back(std::chrono::steady_clock::now());
          if (refusals_.empty()) return grpc::Status::OK;
          grpc::Status st = refusals_.front();
          if (refusals_.size() > 1) refusals_.erase(refusals_.begin());
          return st;
        });
  }
  void hold(std::optional<v1::Reservation> r) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = std::move(r);
  }
  // The answers of ReserveAppliance in order; the last one repeats.
  void refuse(std::vector<grpc::Status> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    refusals_ = std::move(answers);
  }
  static v1::Reservation mine() {
    v1::Reservation r;
    r.set_kind(v1::RESERVATION_KIND_MANUAL);
    r.set_held_by_caller(true);
    r.set_holder_name("Me");
    *r.mutable_expires_at() = secondsFromNow(8 * 3600);
    r.set_idle_timeout_seconds(28800);
    return r;
  }

  std::mutex mu_;
  std::optional<v1::Reservation> held_;
  std::vector<grpc::Status> refusals_;
  std::vector<std::chrono::steady_clock::time_point> reserveTimes_;
};

TEST_F(ReserveCLI, FlagMistakesFailBeforeAnyCall) {
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"--free", "--wait"}, "--free cannot be combined with --reason, --timeout or --wait"},
      {{"--free", "--reason", "x"}, "--free cannot be combined with --reason, --timeout or --wait"},
      {{"--free", "--timeout", "2h"},
       "--free cannot be combined with --reason, --timeout or --wait"},
      {{"--free", "--force", "--wait"},
       "--free cannot be combined with --reason, --timeout or --wait"},
      {{"--force", "--wait"},
       "--force takes the Station now, so it cannot be combined with --wait"},
      {{"--timeout", "soon"},
       "--timeout takes a duration such as 30m or 2h, or never, not \"soon\""},
      {{"--timeout", "-1h"}, "--timeout takes a duration such as 30m or 2h, or never, not \"-1h\""},
      {{"--timeout", "0.5s"},
       "--timeout \"0.5s\" is shorter than a second: give at least 1s, or never to keep the "
       "Station until you free it"},
      {{"--format", "yaml"}, "unknown --format \"yaml\" (want text or json)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"station", "reserve", "--station", "lab-7"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1) << c.flags[0];
    EXPECT_EQ(r.err, "tavrik: " + c.err + "\n");
  }
  auto r = run({"station", "handoff", "yes", "--station", "lab-7"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "tavrik: answer a request with accept or decline, not \"yes\"\n");
  EXPECT_TRUE(cloud_.calls().empty()) << cloud_.calls()[0].info.method;
}

TEST_F(ReserveCLI, ReserveSendsTheTimeOutAndTellsHowLongItHolds) {
  hold(mine());
  struct Case {
    std::vector<std::string> flags;
    std::optional<int64_t> idle;
    std::string reason;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{"--timeout", "2h", "--reason", "rev B bring-up"}, 7200, "rev B bring-up"},
      {{"--timeout", "NEVER"}, 0, ""},
      {{"--timeout", "1.5s"}, 1, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"station", "reserve", "--station", "LAB-7"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "You hold lab-7. It is freed after 8h without activity.\n");
    auto req = cloud_.callsTo(kReserve).back().request<v1::ReserveApplianceRequest>();
    EXPECT_EQ(req.station_id(), "9b00");
    EXPECT_EQ(req.reason(), c.reason);
    EXPECT_EQ(req.has_idle_timeout_seconds(), c.idle.has_value());
    if (c.idle) {
      EXPECT_EQ(req.idle_timeout_seconds(), *c.idle);
    }
    EXPECT_EQ(
        cloud_.callsTo(kGetReservation).back().request<v1::GetReservationRequest>().station_id(),
        "9b00");
  }

  v1::Reservation forever = mine();
  forever.clear_expires_at();
  hold(forever);
  auto r = run({"station", "reserve", "--station", "lab-7"});
  EXPECT_EQ(r.out, "You hold lab-7 until you free it.\n");
  r = run({"station", "reserve", "--station", "lab-7", "--format", "json"});
  EXPECT_EQ(r.out.rfind("{\n  \"reservation\": {\n    \"kind\": \"RESERVATION_KIND_MANUAL\",", 0),
            0u)
      << r.out;
}

TEST_F(ReserveCLI, ReserveUsesTheActiveStation) {
  hold(mine());
  auto r = run({"station", "reserve"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "tavrik: no active account: run 'tavrik auth login <server>' first\n");
  signIn();
  r = run({"station", "reserve"});
  EXPECT_EQ(r.err, "tavrik: no active station: use --station or run 'tavrik station use'\n");
  EXPECT_TRUE(cloud_.calls().empty());

  selectStation("9b00", "");
  r = run({"bench", "reserve"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "You hold 9b00. It is freed after 8h without activity.\n");
  EXPECT_EQ(r.err, "Command \"reserve\" is deprecated, use 'tavrik station reserve' instead\n");
  EXPECT_EQ(callCount(kListAppliances), 0u) << "the stored Station is taken as it is";
}

TEST_F(ReserveCLI, AStationFlagThatNamesNoStationFails) {
  const std::string notFound =
      "tavrik: station \"lab-9\" not found — run 'tavrik station list' to see available "
      "stations\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"station", "reserve"},
                                                                {"station", "status"},
                                                                {"station", "request"},
                                                                {"station", "handoff", "accept"},
                                                                {"bench", "status"}}) {
    std::vector<std::string> full = args;
    full.insert(full.end(), {"--station", "lab-9"});
    auto r = run(full);
    EXPECT_EQ(r.exitCode, 1) << args[1];
    EXPECT_NE(r.err.find(notFound), std::string::npos) << r.err;
  }
  EXPECT_EQ(cloud_.calls().size(), callCount(kListAppliances)) << "nothing but the look-ups";
}

TEST_F(ReserveCLI, FreeAndForce) {
  v1::Reservation taken = mine();
  cloud_.onUnary<v1::OverrideReservationRequest, v1::OverrideReservationResponse>(
      kOverride, [taken](const auto& req, auto* resp, const auto&) {
        if (req.action() == v1::OVERRIDE_ACTION_TAKE) *resp->mutable_reservation() = taken;
        return grpc::Status::OK;
      });
  cloud_.onUnary<v1::ReleaseApplianceRequest, v1::ReleaseApplianceResponse>(
      kRelease, [](const auto&, auto*, const auto&) { return grpc::Status::OK; });
  struct Case {
    std::vector<std::string> flags;
    std::string out;
    std::string call;
  } cases[] = {
      {{"--free"}, "lab-7 is free.\n", kRelease},
      {{"--free", "--format", "json"}, "{}\n", kRelease},
      {{"--free", "--force"}, "lab-7 is free.\n", kOverride},
      {{"--force", "--reason", "EVT", "--timeout", "30m"},
       "You hold lab-7. It is freed after 8h without activity.\n",
       kOverride},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"station", "reserve", "--station", "lab-7"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const size_t before = callCount(c.call);
    auto r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.flags.back();
    EXPECT_EQ(callCount(c.call), before + 1) << c.flags.back();
  }
  auto overrides = cloud_.callsTo(kOverride);
  ASSERT_EQ(overrides.size(), 2u);
  auto release = overrides[0].request<v1::OverrideReservationRequest>();
  EXPECT_EQ(release.action(), v1::OVERRIDE_ACTION_RELEASE);
  EXPECT_EQ(release.station_id(), "9b00");
  auto take = overrides[1].request<v1::OverrideReservationRequest>();
  EXPECT_EQ(take.action(), v1::OVERRIDE_ACTION_TAKE);
  EXPECT_EQ(take.reason(), "EVT");
  EXPECT_EQ(take.idle_timeout_seconds(), 1800);
  EXPECT_EQ(callCount(kReserve), 0u);
  EXPECT_EQ(cloud_.callsTo(kRelease)[0].request<v1::ReleaseApplianceRequest>().station_id(),
            "9b00");
}

TEST_F(ReserveCLI, ARefusalWithoutWaitEndsTheCommand) {
  struct Case {
    grpc::Status status;
    std::string err;
  } cases[] = {
      {grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "lab-7 is held by Ana"),
       "tavrik: lab-7 is held by Ana\n"},
      {grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "appliance not connected"),
       "tavrik: cannot reach the station — it is offline\n"},
  };
  for (const auto& c : cases) {
    refuse({c.status});
    auto r = run({"station", "reserve", "--station", "lab-7"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(callCount(kGetReservation), 0u);
}

// In-process, on the run's clock: the pauses are asked of the clock, not slept.
TEST_F(ReserveCLI, WaitRetriesEveryTenSecondsUntilFree) {
  hold(mine());
  const grpc::Status held(grpc::StatusCode::FAILED_PRECONDITION, "lab-7 is held by Ana.");
  refuse({held, held, grpc::Status::OK});
  testkit::CliEnv cli;
  cli.useCloud(cloud_, kKey);
  auto r = cli.run(addStationGroup, {"station", "reserve", "--wait", "--station", "lab-7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "lab-7 is held by Ana. Waiting…\nlab-7 is held by Ana. Waiting…\n");
  EXPECT_EQ(r.out, "You hold lab-7. It is freed after 8h without activity.\n");
  EXPECT_EQ(cli.clock().sleeps(), (std::vector<std::chrono::nanoseconds>{10s, 10s}));
  EXPECT_EQ(callCount(kReserve), 3u);

  // An interrupt during a pause ends the wait with its own message.
  refuse({held});
  cli.clock().onSleep = [&] { cli.interrupt(); };
  r = cli.run(addStationGroup, {"station", "reserve", "--wait", "--station", "lab-7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lab-7 is held by Ana. Waiting…\ntavrik: stopped waiting for lab-7\n");
}

TEST_F(ReserveCLI, WaitEndsForAnOfflineStation) {
  // An offline Station is refused as FailedPrecondition too, but would never come free.
  refuse({grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "appliance not connected")});
  ProcessOptions opts;
  opts.env = env();
  opts.timeout = 8s;
  auto r = testing_support::runProcess(
      TAVRIK_BINARY, {"station", "reserve", "--wait", "--station", "lab-7"}, opts);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "tavrik: cannot reach the station — it is offline\n");
  EXPECT_EQ(callCount(kReserve), 1u);
}

TEST_F(ReserveCLI, AnInterruptEndsTheWait) {
  refuse({grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "lab-7 is held by Ana.")});
  for (int sig : {SIGINT, SIGTERM}) {
    PtyRun pty({"station", "reserve", "--wait", "--station", "lab-7"}, env(), 80);
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.readUntil("Waiting…")) << pty.output();
    const auto sent = std::chrono::steady_clock::now();
    kill(pty.pid(), sig);
    EXPECT_EQ(pty.finish(), 1) << pty.output();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s) << "ends at once, not after the pause";
    EXPECT_EQ(pty.output(), "lab-7 is held by Ana. Waiting…\ntavrik: stopped waiting for lab-7\n");
  }
}

// A call in flight when the signal comes is cut short: the command does not
// wait for the cloud's answer.
TEST_F(ReserveCLI, AnInterruptCutsACallShort) {
  std::atomic<bool> release{false};
  cloud_.onUnary<v1::ReserveApplianceRequest, v1::ReserveApplianceResponse>(
      kReserve, [&](const auto&, auto*, const auto&) {
        for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(50ms);
        return grpc::Status::OK;
      });
  for (int sig : {SIGINT, SIGTERM}) {
    PtyRun pty({"station", "reserve", "--wait", "--station", "lab-7"}, env(), 80);
    ASSERT_TRUE(pty.started());
    const size_t before = callCount(kReserve);
    for (int i = 0; i < 200 && callCount(kReserve) == before; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_GT(callCount(kReserve), before) << pty.output();
    const auto sent = std::chrono::steady_clock::now();
    kill(pty.pid(), sig);
    EXPECT_EQ(pty.finish(), 1) << pty.output();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s) << "ends at once, not after the call";
    EXPECT_EQ(pty.output(), "tavrik: stopped waiting for lab-7\n");
  }
  release = true;
}

TEST_F(ReserveCLI, Status) {
  const auto acquired = secondsFromNow(-2 * 3600);
  const auto expires = secondsFromNow(8 * 3600);
  v1::Reservation byAna;
  byAna.set_kind(v1::RESERVATION_KIND_MANUAL);
  byAna.set_holder_name("Ana");
  byAna.set_reason("rev B bring-up");
  *byAna.mutable_acquired_at() = acquired;
  *byAna.mutable_expires_at() = expires;
  byAna.mutable_request()->set_by_caller(true);
  byAna.mutable_request()->set_message("EVT at 3pm");
  v1::Reservation byRun;
  byRun.set_kind(v1::RESERVATION_KIND_RUN);
  byRun.set_holder_name("Ben");
  byRun.set_reason("hidden for runs");

  struct Case {
    std::optional<v1::Reservation> held;
    std::string out;
  } cases[] = {
      {std::nullopt, "lab-7 is free.\n"},
      {byAna,
       " Station  lab-7                            \n"
       " Held by  Ana                              \n"
       " Reason   rev B bring-up                   \n"
       " Since    " +
           utcMinute(acquired.seconds()) +
           " (2h ago)        \n"
           " Expires  " +
           utcMinute(expires.seconds()) +
           " (in 8h) if idle \n"
           " Request  You asked for it: EVT at 3pm     \n"},
      {byRun,
       " Station  lab-7                        \n"
       " Held by  a runbook run started by Ben \n"},
  };
  for (const auto& c : cases) {
    hold(c.held);
    auto r = run({"station", "status", "--station", "lab-7"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The view's keys are bold whatever the output, as every key/value view's are.
    std::string want = c.out;
    for (const char* key : {"Station", "Held by", "Reason", "Since", "Expires", "Request"}) {
      const std::string plain = std::string(" ") + key + " ";
      for (size_t at = want.find(plain); at != std::string::npos; at = want.find(plain, at + 1)) {
        if (at != 0 && want[at - 1] != '\n') continue;
        want.replace(at + 1, std::strlen(key), std::string("\x1b[1m") + key + "\x1b[0m");
      }
    }
    EXPECT_EQ(r.out, want);
  }
  EXPECT_EQ(
      cloud_.callsTo(kGetReservation).back().request<v1::GetReservationRequest>().station_id(),
      "9b00");

  hold(std::nullopt);
  auto r = run({"station", "status", "--station", "lab-7", "--format", "json"});
  EXPECT_EQ(r.out, "{}\n");
  hold(byRun);
  r = run({"bench", "status", "--station", "lab-7", "--format", "json"});
  EXPECT_EQ(r.out.rfind("{\n  \"reservation\": {\n    \"kind\": \"RESERVATION_KIND_RUN\",\n", 0),
            0u)
      << r.out;
}

TEST_F(ReserveCLI, RequestAndHandoff) {
  v1::Reservation anas;
  anas.set_kind(v1::RESERVATION_KIND_MANUAL);
  anas.set_holder_name("Ana");
  cloud_.onUnary<v1::RequestReservationRequest, v1::RequestReservationResponse>(
      kRequest, [anas](const auto&, auto* resp, const auto&) {
        *resp->mutable_reservation() = anas;
        return grpc::Status::OK;
      });
  cloud_.onUnary<v1::AnswerReservationRequestRequest, v1::AnswerReservationRequestResponse>(
      kAnswer, [anas](const auto& req, auto* resp, const auto&) {
        if (req.accept()) {
          *resp->mutable_reservation() = anas;
        } else {
          v1::Reservation mine;
          mine.set_kind(v1::RESERVATION_KIND_MANUAL);
          mine.set_held_by_caller(true);
          *resp->mutable_reservation() = mine;
        }
        return grpc::Status::OK;
      });

  auto r = run({"station", "request", "--station", "lab-7", "--message", "I need it at 3pm"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Asked Ana for lab-7. You get a notification when they answer.\n");
  auto req = cloud_.callsTo(kRequest)[0].request<v1::RequestReservationRequest>();
  EXPECT_EQ(req.station_id(), "9b00");
  EXPECT_EQ(req.message(), "I need it at 3pm");

  struct Case {
    std::string answer;
    bool accept;
    std::string out;
  } cases[] = {
      {"ACCEPT", true, "Ana now holds lab-7.\n"},
      {"decline", false, "You keep lab-7.\n"},
  };
  for (const auto& c : cases) {
    r = run({"station", "handoff", c.answer, "--station", "lab-7"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    auto sent = cloud_.callsTo(kAnswer).back().request<v1::AnswerReservationRequestRequest>();
    EXPECT_EQ(sent.accept(), c.accept);
    EXPECT_EQ(sent.station_id(), "9b00");
  }
  r = run({"bench", "request", "--station", "lab-7", "--format", "json"});
  EXPECT_EQ(r.out,
            "{\n  \"reservation\": {\n    \"kind\": \"RESERVATION_KIND_MANUAL\",\n"
            "    \"holderName\": \"Ana\",\n    \"reason\": \"\",\n    \"runId\": \"\",\n"
            "    \"updateVersion\": \"\",\n    \"heldByCaller\": false,\n"
            "    \"idleTimeoutSeconds\": \"0\"\n  }\n}\n");

  cloud_.onUnary<v1::RequestReservationRequest, v1::RequestReservationResponse>(
      kRequest, [](const auto&, auto*, const auto&) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "a request is already waiting");
      });
  r = run({"station", "request", "--station", "lab-7"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "tavrik: a request is already waiting\n");
}

}  // namespace
}  // namespace tavrik

namespace tavrik {
namespace {

// An active file naming an account the registry does not hold is reported,
// not taken for a cleared selection.
TEST(StationClear, AnActiveKeyWithoutAnAccountIsReported) {
  testkit::CliEnv cli;
  ASSERT_FALSE(cliauth::SetActiveAccount("ghost"));
  auto r = cli.run(addStationGroup, {"station", "clear"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tavrik: resolve active account: cliauth: active account \"ghost\" not found in "
            "registry\n");
}

}  // namespace
}  // namespace tavrik
