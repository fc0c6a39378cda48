// Tables of administration verb runs in-process against the fake cloud's
// administration records, made afresh for each case.
//
//   class RoleTest : public testkit::AdminRuns {
//     void seed(testkit::FakeAdmin& admin) override { admin.addRole(...); }
//     void addGroups(cmdline::Command& root) override { root.add(newRoleCommand()); }
//   };
//   TEST_F(RoleTest, Show) {
//     expectRuns({{.name = "...", .args = {"role", "show", "Observer"},
//                  .calls = {R"(GetRole name: "Observer")"}, .out = "..."}});
//   }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/pkg/textfmt/textfmt.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fake_admin.h"
#include "testing/fakecloud.h"
#include "testing/time_zone_test.h"

namespace testkit {

// The text with the blanks that pad each line's last cell taken off.
inline std::string trimLines(const std::string& text) {
  std::string out;
  for (const auto& line : textfmt::split(text, "\n")) {
    std::string_view l = line;
    while (!l.empty() && l.back() == ' ') l.remove_suffix(1);
    out.append(l);
    out += '\n';
  }
  out.pop_back();
  return out;
}

// A key of a key/value view as it prints: bold.
inline std::string boldKey(const std::string& key) { return "\x1b[1m" + key + "\x1b[0m"; }

// The text without the bold of key/value views' keys.
inline std::string withoutBold(std::string text) {
  for (const std::string_view seq : {"\x1b[1m", "\x1b[0m"}) {
    for (size_t at = text.find(seq); at != std::string::npos; at = text.find(seq, at)) {
      text.erase(at, seq.size());
    }
  }
  return text;
}

// A table's rule of n columns and its line break.
inline std::string tableRule(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\u2500";
  return out + "\n";
}

// One run: what the fake does differently, the command line, the calls the
// fake saw (testkit::callText), standard output without its padding blanks
// at line ends and the bold of its keys, standard error and the exit status.
struct AdminCase {
  std::string name;
  std::function<void(FakeCloud&, FakeAdmin&)> setup;
  std::vector<std::string> args;
  std::vector<std::string> calls;
  std::string out;
  std::string err;
  int status = 0;
  // What the terminal answers; without one standard input is not a terminal.
  std::optional<std::string> answer;
};

class AdminRuns : public TimeZoneTest {
 protected:
  // The records every case starts from.
  virtual void seed(FakeAdmin& admin) = 0;
  virtual void addGroups(cmdline::Command& root) = 0;

  void SetUp() override {
    zone("UTC");
    reset();
  }

  // A fresh fake (its scripts replace any a case set) and configuration
  // directory, signed in with an API key.
  void reset() {
    admin_.reset();
    admin_.emplace(cloud_);
    seed(*admin_);
    cli_.emplace();
    cli_->useCloud(cloud_);
  }

  CliResult run(const std::vector<std::string>& args) {
    return cli_->run([this](cmdline::Command& root) { addGroups(root); }, args);
  }

  std::vector<std::string> callsSince(size_t from) const {
    return testkit::callTexts(cloud_.calls(), from);
  }

  void expectRuns(const std::vector<AdminCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ": " + textfmt::join(c.args, " "));
      reset();
      if (c.setup) c.setup(cloud_, *admin_);
      cli_->stdinIsTerminal = c.answer.has_value();
      cli_->input = c.answer.value_or("");
      const size_t from = cloud_.calls().size();
      auto r = run(c.args);
      EXPECT_EQ(trimLines(withoutBold(r.out)), c.out) << r.out;
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(callsSince(from), c.calls);
    }
  }

  FakeCloud cloud_;
  std::optional<FakeAdmin> admin_;
  std::optional<CliEnv> cli_;
};

}  // namespace testkit
