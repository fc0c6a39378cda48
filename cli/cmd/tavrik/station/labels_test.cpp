/*
 * Table-driven tests for the label helpers. They check exact user-facing texts and which ids come
 * out. The orgLabels fixture holds a second label whose name differs from the first only in case,
 * and a non-ASCII name, to test first-match and Unicode case folding. Lambdas stand in for the
 * cloud call: one counts how many times it is invoked, and others return wrapped gRPC statuses, so
 * the error mapping can be checked for each code.
 */
#include "cli/cmd/tavrik/station/labels.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tavrik {
namespace {

namespace v1 = tavrik::v1;

v1::StationLabel labelOf(const std::string& id, const std::string& name,
                       const std::string& colour = "", const std::string& description = "") {
  v1::StationLabel l;
  l.set_id(id);
  l.set_name(name);
  l.set_color(colour);
  l.set_description(description);
  return l;
}

// l3 matches l1's name ignoring case but comes later, so every lookup of that name stops at l1. l4
// tests case folding beyond ASCII.
StationLabels orgLabels() {
  StationLabels out;
  *out.Add() = labelOf("l1", "Line-2", "#2563eb", "Assembly line 2");
  *out.Add() = labelOf("l2", "rack");
  *out.Add() = labelOf("l3", "line-2");  // same name in other case: never reached
  *out.Add() = labelOf("l4", "größe");
  return out;
}

std::vector<std::string> ids(const LabelList& labels) {
  std::vector<std::string> out;
  for (const auto& l : labels) out.push_back(l.id());
  return out;
}

// The tail shared by every unknown-name error text.
const std::string kUnknownRest = " — run 'tavrik station label list' to see the labels";

TEST(StationLabels, FindByNameIgnoringCase) {
  const StationLabels labels = orgLabels();
  struct Case {
    std::string name;
    std::string wantID;  // empty: not found
  };
  // "line" fails because matching is whole-name equality, not prefix. The empty name fails because
  // no label has an empty name.
  const Case cases[] = {
      {"Line-2", "l1"},
      {"LINE-2", "l1"},
      {"line-2", "l1"},
      {"RACK", "l2"},
      {"line", ""},
      {"", ""},
      // One character against one: the capital sharp s folds to ß, ss does not.
      {"GRÖẞE", "l4"},
      {"GRÖSSE", ""},
  };
  for (const auto& c : cases) {
    auto got = findStationLabel(labels, c.name);
    if (c.wantID.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().isUser());
      EXPECT_EQ(got.error().text(), "no Station label named \"" + c.name + "\"" + kUnknownRest);
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->id(), c.wantID) << c.name;
    }
  }
}

TEST(StationLabels, ResolveKeepsOrderAndDropsRepeats) {
  const StationLabels labels = orgLabels();
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> wantIDs;
    std::string wantErr;
  };
  // The third case sends four names but gets two ids, because repeats that differ only in case
  // collapse. The fourth fails on "nope", so "other" is never reported.
  const Case cases[] = {
      {{}, {}, ""},
      {{"rack", "line-2"}, {"l2", "l1"}, ""},
      {{"line-2", "LINE-2", "rack", "Rack"}, {"l1", "l2"}, ""},
      {{"rack", "nope", "other"}, {}, "no Station label named \"nope\"" + kUnknownRest},
  };
  for (const auto& c : cases) {
    auto got = resolveStationLabels(labels, c.names);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(ids(*got), c.wantIDs);
  }
}

TEST(StationLabels, RefusalsShowTheCloudsMessage) {
  struct Case {
    int code;
    bool user;
  };
  // 3, 5, 6 and 9 are the four refused codes that become user errors. 7, 14 and 16 are other gRPC
  // codes and must come back as the same error.
  const Case cases[] = {
      {3, true}, {5, true}, {6, true}, {9, true}, {7, false}, {14, false}, {16, false},
  };
  for (const auto& c : cases) {
    errs::Error call =
        errs::Wrap("SetStationLabels: ", errs::FromStatus(c.code, "a Station carries at most 20"));
    errs::Error got = stationLabelError(call);
    if (c.user) {
      EXPECT_TRUE(got.isUser()) << c.code;
      EXPECT_EQ(got.text(), "a Station carries at most 20") << c.code;
      // The user error's cause must be the very error it was built from.
      EXPECT_TRUE(got.unwrap().sameAs(call)) << c.code;
    } else {
      EXPECT_TRUE(got.sameAs(call)) << c.code;
    }
  }
  errs::Error plain = errs::New("dial cloud: refused");
  EXPECT_TRUE(stationLabelError(plain).sameAs(plain));
  // An empty error has no status, so it comes back unchanged and still converts to false.
  EXPECT_FALSE(stationLabelError(errs::Error()));
}

TEST(StationLabels, IDsFromTheOrganisationsList) {
  v1::ListStationLabelsResponse reply;
  *reply.mutable_labels() = orgLabels();
  int calls = 0;
  // The stub counts its calls, so calls == 1 below shows that one list serves every name.
  auto ok = [&]() -> errs::Result<v1::ListStationLabelsResponse> {
    ++calls;
    return reply;
  };
  // "RACK" and "rack" both resolve to l2, so only two ids come back, in the order they first
  // appeared.
  auto got = stationLabelIDs(ok, {"RACK", "rack", "line-2"});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"l2", "l1"}));
  EXPECT_EQ(calls, 1);

  auto unknown = stationLabelIDs(ok, {"nope"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "no Station label named \"nope\"" + kUnknownRest);

  // Builds a failing call for a given code, wrapped the same way listStationLabelsCall wraps its
  // errors.
  auto refused = [](int code) {
    return [code]() -> errs::Result<v1::ListStationLabelsResponse> {
      return errs::Wrap("ListStationLabels: ", errs::FromStatus(code, "labels are switched off"));
    };
  };
  auto asUser = listStationLabels(refused(9));
  ASSERT_FALSE(asUser.ok());
  EXPECT_TRUE(asUser.error().isUser());
  EXPECT_EQ(asUser.error().text(), "labels are switched off");
  // Unwrapping gives back the full call error with gRPC's own status wording.
  EXPECT_EQ(
      asUser.error().unwrap().text(),
      "ListStationLabels: rpc error: code = FailedPrecondition desc = labels are switched off");

  auto asCall = listStationLabels(refused(14));
  ASSERT_FALSE(asCall.ok());
  EXPECT_FALSE(asCall.error().isUser());
  EXPECT_EQ(asCall.error().text(),
            "ListStationLabels: rpc error: code = Unavailable desc = labels are switched off");
}

TEST(StationLabels, AddAndRemove) {
  StationLabels current;
  *current.Add() = labelOf("l1", "line-2");
  *current.Add() = labelOf("l2", "rack");
  struct Case {
    std::string name;
    bool add;
    LabelList named;
    std::vector<std::string> wantIDs;
  };
  // "add one already carried" yields l1,l2,l2 before uniqueLabelIDs, so this checks the trimming
  // as well as the merge.
  const Case cases[] = {
      {"add a new label", true, {labelOf("l4", "evt")}, {"l1", "l2", "l4"}},
      {"add one already carried", true, {labelOf("l2", "rack")}, {"l1", "l2"}},
      {"add the same label twice",
       true,
       {labelOf("l4", "evt"), labelOf("l4", "EVT")},
       {"l1", "l2", "l4"}},
      {"remove one", false, {labelOf("l1", "line-2")}, {"l2"}},
      {"remove one not carried", false, {labelOf("l9", "other")}, {"l1", "l2"}},
      {"remove every one", false, {labelOf("l2", "rack"), labelOf("l1", "line-2")}, {}},
  };
  for (const auto& c : cases) {
    LabelList next = c.add ? withLabels(current, c.named) : withoutLabels(current, c.named);
    EXPECT_EQ(uniqueLabelIDs(next), c.wantIDs) << c.name;
  }
}

TEST(StationLabels, EditChangesOnlyWhatWasGiven) {
  const v1::StationLabel current = labelOf("l1", "line-2", "#2563eb", "Assembly line 2");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> flags;
    std::string wantErr;
    std::string wantName, wantColour, wantDescription;
  };
  // Empty values count because the flag was given: an empty description clears it, and an empty
  // name is sent as "".
  const Case cases[] = {
      {"nothing given",
       {},
       "say what to change: pass --name, --color or --description",
       "",
       "",
       ""},
      {"an empty description clears it", {{"description", ""}}, "", "line-2", "#2563eb", ""},
      {"rename and recolour",
       {{"name", "line-3"}, {"color", "#123"}},
       "",
       "line-3",
       "#123",
       "Assembly line 2"},
      {"an empty name is sent as given", {{"name", ""}}, "", "", "#2563eb", "Assembly line 2"},
  };
  for (const auto& c : cases) {
    LabelEditFlags flags;
    for (const auto& [flag, value] : c.flags) {
      // The comma operator sets the value and its given flag in one statement.
      if (flag == "name") flags.name = value, flags.nameGiven = true;
      if (flag == "color") flags.color = value, flags.colorGiven = true;
      if (flag == "description") flags.description = value, flags.descriptionGiven = true;
    }
    auto edit = labelEdit(flags);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(edit.ok()) << c.name;
      EXPECT_TRUE(edit.error().isUser());
      EXPECT_EQ(edit.error().text(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(edit.ok()) << c.name;
    auto req = labelUpdateRequest(current, *edit);
    EXPECT_EQ(req.id(), "l1") << c.name;
    EXPECT_EQ(req.name(), c.wantName) << c.name;
    EXPECT_EQ(req.color(), c.wantColour) << c.name;
    EXPECT_EQ(req.description(), c.wantDescription) << c.name;
  }
}

TEST(StationLabels, Texts) {
  StationLabels labels;
  *labels.Add() = labelOf("l1", "line-2", "#2563eb", "Assembly line 2");
  *labels.Add() = labelOf("l2", "rack", "teal");
  // The 24-bit foreground escape for the #2563eb colour, and the reset that follows a styled name.
  const std::string blue = "\x1b[38;2;37;99;235m", off = "\x1b[0m";
  std::string rule;
  // The rule is 34 characters wide, the same width as the header line above it.
  for (int i = 0; i < 8 + 9 + 17; ++i) rule += "\u2500";
  EXPECT_EQ(renderStationLabelTable(labels),
            " LABEL   COLOR    DESCRIPTION     \n" + rule + "\n " + blue + "line-2" + off +
                "  #2563eb  Assembly line 2 \n rack    teal                     ");

  EXPECT_EQ(deleteStationLabelQuestion(labels[0]),
            "Delete Station label \"line-2\"? It comes off every Station that carries it.");

  v1::Controller station;
  // A Controller with no labels gets the "carries no labels" sentence.
  EXPECT_EQ(stationLabelsNowText("lab-3", station), "lab-3 carries no labels now.\n");
  *station.mutable_station_labels() = labels;
  EXPECT_EQ(stationLabelsNowText("lab-3", station),
            "lab-3 now carries " + blue + "line-2" + off + ", rack.\n");
}

TEST(StationLabels, DeletedJSON) {
  auto json = stationLabelDeletedJSON(labelOf("l1", "line-2"));
  ASSERT_TRUE(json.ok()) << json.error().text();
  std::ostringstream out;
  // writeJSONValue returns an error, so false means it wrote the value. The empty color and
  // description in the output show that defaults are included.
  ASSERT_FALSE(writeJSONValue(out, *json));
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"deleted\": true,\n"
            "  \"label\": {\n"
            "    \"id\": \"l1\",\n"
            "    \"name\": \"line-2\",\n"
            "    \"color\": \"\",\n"
            "    \"description\": \"\"\n"
            "  }\n"
            "}\n");
}

}  // namespace
}  // namespace tavrik
