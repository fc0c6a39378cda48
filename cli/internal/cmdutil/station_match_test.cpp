/*
 * Table-driven checks of matchStationRef over fixed station lists: exact-name and id-prefix hits,
 * the not-found and ambiguity messages, case folding one character at a time, and that the whole
 * record comes back. It also checks textfmt::toLower and stationTarget::Label. The stations helper
 * builds the RepeatedPtrField from name and id pairs, keeping their order, which the ambiguity
 * message follows.
 */
#include "cli/internal/cmdutil/station_match.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "common/pkg/textfmt/textfmt.h"
#include "tavrik/v1/types.pb.h"

namespace tavrik {
namespace {

using Stations = google::protobuf::RepeatedPtrField<tavrik::v1::Controller>;

Stations stations(const std::vector<std::pair<std::string, std::string>>& nameAndID) {
  Stations out;
  for (const auto& [name, id] : nameAndID) {
    auto* c = out.Add();
    c->set_name(name);
    c->set_controller_id(id);
  }
  return out;
}

TEST(MatchStationRef, PicksTheOneStationNamed) {
  // The list is built so that refs collide: "80" is one station's name and also a prefix of
  // another station's id, the two c0ffee ids share a prefix, and "abc" is both the name and an id
  // prefix of the same station.
  const Stations lab = stations({{"LAB-3", "7f3a9c00"},
                                 {"lab-3b", "80b1d200"},
                                 {"", "c0ffee12"},
                                 {"", "c0ffee34"},
                                 {"80", "e5e5e5e5"},
                                 {"abc", "abc12345"}});
  struct Case {
    std::string name;
    std::string ref;
    std::string wantID;  // empty: fails with wantErr
    std::string wantErr;
  };
  // Trace of "80": the loop reaches lab-3b first through its id 80b1d200, then the station named
  // 80, so the message lists them in that order with a count of 2.
  const Case cases[] = {
      {"name ignoring case", "lab-3", "7f3a9c00", ""},
      {"other name in upper case", "LAB-3B", "80b1d200", ""},
      {"id prefix ignoring case", "7F", "7f3a9c00", ""},
      {"whole id", "80b1d200", "80b1d200", ""},
      {"station without a name by id", "c0ffee1", "c0ffee12", ""},
      {"name and id prefix of the same station count once", "abc", "abc12345", ""},
      {"a name must match whole", "lab", "",
       "station \"lab\" not found — run 'tavrik station list' to see available stations"},
      {"name of one and id prefix of another", "80", "",
       "station \"80\" is ambiguous — matches 2 stations:\n"
       "  lab-3b  (80b1d200)\n"
       "  80  (e5e5e5e5)\n"
       "specify a more precise name or full ID"},
      {"stations without a name show their id twice", "C0FFEE", "",
       "station \"C0FFEE\" is ambiguous — matches 2 stations:\n"
       "  c0ffee12  (c0ffee12)\n"
       "  c0ffee34  (c0ffee34)\n"
       "specify a more precise name or full ID"},
      {"reference quoted with escapes", "a\"b", "",
       "station \"a\\\"b\" not found — run 'tavrik station list' to see available stations"},
  };
  for (const auto& c : cases) {
    auto got = matchStationRef(lab, c.ref);
    if (c.wantID.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.wantErr) << c.name;
      // Match failures are plain errors, not errs::User ones.
      EXPECT_FALSE(got.error().isUser()) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->controller_id(), c.wantID) << c.name;
    }
  }
}

TEST(MatchStationRef, CaseIsIgnoredOneCharacterAtATime) {
  const Stations list = stations({{"Straße", "5a1e0000"}, {"kiln", "d00d0000"}, {"", "i7e10000"}});
  struct Case {
    std::string name;
    std::string ref;
    std::string wantID;  // empty: not found
  };
  // Names are compared by per-character folding and ids by lowering: İ lowers to i in an id prefix
  // but does not fold to i in a name, and ẞ folds to ß, never to ss.
  const Case cases[] = {
      {"capital sharp s folds to sharp s", "STRAẞE", "5a1e0000"},
      {"sharp s is not ss", "STRASSE", ""},
      {"Kelvin sign folds to k", "\u212AILN", "d00d0000"},
      {"dotted capital I is lowered to i in an id prefix", "\u0130", "i7e10000"},
      {"dotted capital I does not fold to i in a name", "K\u0130LN", ""},
  };
  for (const auto& c : cases) {
    auto got = matchStationRef(list, c.ref);
    if (c.wantID.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      // The expected text embeds ref as it is, which holds because none of these refs contains a
      // quote or a backslash.
      EXPECT_EQ(got.error().text(), "station \"" + c.ref +
                                        "\" not found — run 'tavrik station list' to see "
                                        "available stations")
          << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->controller_id(), c.wantID) << c.name;
    }
  }
}

// Each character is lowered on its own, so İ becomes a single i and ẞ becomes ß, and a byte that
// is not valid UTF-8 becomes U+FFFD.
TEST(LowerText, LowersEachCharacterAndReplacesBrokenBytes) {
  EXPECT_EQ(textfmt::toLower("ABC-7F"), "abc-7f");
  EXPECT_EQ(textfmt::toLower("DECL\u0130NE"), "decline");
  EXPECT_EQ(textfmt::toLower("STRAẞE"), "straße");
  EXPECT_EQ(textfmt::toLower("a\xff"
                             "b"),
            "a\uFFFDb");
}

// The label and the connected flag survive the match, so the result is the full record and not
// only its id and name.
TEST(MatchStationRef, ReturnsTheWholeRecord) {
  Stations list = stations({{"bench-7", "1234"}});
  list.Mutable(0)->add_station_labels()->set_name("line-2");
  list.Mutable(0)->set_connected(true);
  auto got = matchStationRef(list, "BENCH-7");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->connected());
  ASSERT_EQ(got->station_labels_size(), 1);
  EXPECT_EQ(got->station_labels(0).name(), "line-2");
}

TEST(MatchStationRef, EmptyListFindsNothing) {
  auto got = matchStationRef(Stations(), "lab-3");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "station \"lab-3\" not found — run 'tavrik station list' to see available stations");
}

// A default target has an empty Name and ID, so its label is empty.
TEST(StationTarget, LabelIsNameElseID) {
  EXPECT_EQ((stationTarget{"7f3a", "lab-3"}).Label(), "lab-3");
  EXPECT_EQ((stationTarget{"7f3a", ""}).Label(), "7f3a");
  EXPECT_EQ(stationTarget{}.Label(), "");
}

}  // namespace
}  // namespace tavrik
