/*
 * Tests how runbook references are read and found. Parse splits text into a source, a name and a
 * version. Resolve matches a reference against a list of runbooks by full reference, bare name or
 * display name, and a preferred source can break a tie. The command helpers page through a list
 * call, reject versions, say why the current repository could not help choose, and pass UUIDs
 * through unchecked. A fake paged list call records every page token it receives, so tests can
 * check which pages were fetched.
 */
#include "cli/internal/runbookslug/runbookslug.h"

#include <gtest/gtest.h>

namespace runbookslug {
namespace {

// An empty display name falls back to the slug, so name matching sees only the slug unless a case
// gives a distinct name such as "Old Bench Test".
v1::Runbook runbook(const std::string& id, const std::string& source, const std::string& slug,
                    const std::string& name = "") {
  v1::Runbook rb;
  rb.set_runbook_id(id);
  rb.set_source(source);
  rb.set_slug(slug);
  rb.set_name(name.empty() ? slug : name);
  return rb;
}

// The cases show that the source is lower-cased while the name keeps its case. The version starts
// at the first '@', so "flash@a@b" keeps "a@b". Everything before the last '/' is the source, so
// "a/b/c/flash" has a three-part source. A 101-character name fails the name rule.
TEST(RunbookRef, Parse) {
  struct Case {
    std::string text;
    Ref want;
    std::string err;
  } cases[] = {
      {"ACME/Fw/flash", {"acme/fw", "flash", ""}, ""},
      {"acme/fw/FLASH", {"acme/fw", "FLASH", ""}, ""},
      {"flash", {"", "flash", ""}, ""},
      {"flash@a@b", {"", "flash", "a@b"}, ""},
      {"acme/fw/flash@feat/x", {"acme/fw", "flash", "feat/x"}, ""},
      {"a/b/c/flash", {"a/b/c", "flash", ""}, ""},
      {"flash@", {}, "\"flash@\" names no version after the @"},
      {"acme//flash",
       {},
       "\"acme//flash\" has a source that is not owner/repo: use letters, digits, '.', '_' and "
       "'-' between slashes"},
      {"/flash",
       {},
       "\"/flash\" has a source that is not owner/repo: use letters, digits, '.', '_' and '-' "
       "between slashes"},
      {"acme/-flash",
       {},
       "\"acme/-flash\" is not a runbook name: use letters, digits, '.', '_' and '-', starting "
       "with a letter or digit"},
      {std::string(101, 'a'),
       {},
       "\"" + std::string(101, 'a') +
           "\" is not a runbook name: use letters, digits, '.', '_' and '-', starting with a "
           "letter or digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Parse(c.text);
    // Comparing the error text, which is empty on success, covers both outcomes in one check; the
    // parsed Ref is compared only when parsing succeeded.
    EXPECT_EQ(got.ok() ? "" : got.error().text(), c.err);
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
  // String joins source and name with '/' and appends "@version" only when a version is set; an
  // empty source gives the bare name.
  EXPECT_EQ((Ref{"acme/fw", "flash", "v2"}).String(), "acme/fw/flash@v2");
  EXPECT_EQ((Ref{"", "flash", ""}).String(), "flash");
}

// Two runbooks share the slug "flash" under different sources, so a bare "flash" is ambiguous. The
// expected message lists acme/fw before zeta/fw, the reverse of their order in the list.
TEST(RunbookRef, Resolve) {
  const std::vector<v1::Runbook> list = {
      runbook("1", "zeta/fw", "flash"),
      runbook("2", "acme/fw", "flash"),
      runbook("3", "acme/fw", "burn-in"),
      runbook("4", "legacy", "old-test", "Old Bench Test"),
      runbook("5", "legacy", "smoke", "Smoke"),
  };
  const std::string ambiguous =
      "2 runbooks are named \"flash\"; name one of them in full:\n  acme/fw/flash\n  zeta/fw/flash";
  // Source and name match in any case. A version plays no part in the lookup but is carried into
  // the full references of the ambiguity message. A preferred source breaks the tie. Display names
  // match in any case, spaces included. Text with spaces that matches no display name fails the
  // name rule instead of reporting not found.
  struct Case {
    std::string text;
    std::string preferred;
    std::string id;   // found
    std::string err;  // or the failure
  } cases[] = {
      {"ACME/Fw/flash", "", "2", ""},
      {"acme/fw/FLASH@v3", "", "2", ""},
      {"burn-in", "", "3", ""},
      {"flash", "acme/fw", "2", ""},
      {"flash", "", "", ambiguous},
      {"flash@v3", "", "",
       "2 runbooks are named \"flash\"; name one of them in full:\n  acme/fw/flash@v3\n  "
       "zeta/fw/flash@v3"},
      {"SMOKE", "", "5", ""},
      {"Old Bench Test", "", "4", ""},
      {"old bench test", "", "4", ""},
      {"No Such Test", "", "", "no runbook named \"No Such Test\""},
      {"acme/fw/nope", "", "", "no runbook named \"acme/fw/nope\""},
      {"acme fw/x y", "", "",
       "\"acme fw/x y\" is not a runbook name: use letters, digits, '.', '_' and '-', starting "
       "with a letter or digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Resolution r = Resolve(c.text, c.preferred, list);
    EXPECT_EQ(r.err.text(), c.err);
    EXPECT_EQ(r.runbook ? r.runbook->runbook_id() : "", c.id);
    // IsNotFound must hold exactly for the "no runbook named" failures. It must not hold for
    // ambiguity, bad syntax or success: with an empty err, rfind finds no prefix.
    EXPECT_EQ(IsNotFound(r.err), c.err.rfind("no runbook named", 0) == 0);
  }
}

// Serves the list two runbooks a page.
cloudtypes::ListRunbooksCall pagedList(std::vector<v1::Runbook> all,
                                       std::vector<std::string>* tokens) {
  // The page token is the decimal index of the page's first runbook, and an empty token means 0.
  // With four runbooks, the pages start at "" and then at "2". From 2, the test 2 + 2 < 4 fails,
  // so no next token is set and paging ends.
  return
      [all, tokens](const v1::ListRunbooksRequest& req) -> errs::Result<v1::ListRunbooksResponse> {
        // Every request's token is recorded before the page is served, so the test sees each page
        // that was fetched, in order.
        tokens->push_back(req.page().page_token());
        size_t from = req.page().page_token().empty() ? 0 : std::stoul(req.page().page_token());
        v1::ListRunbooksResponse resp;
        for (size_t i = from; i < all.size() && i < from + 2; ++i) *resp.add_runbooks() = all[i];
        if (from + 2 < all.size())
          resp.mutable_page()->set_next_page_token(std::to_string(from + 2));
        return resp;
      };
}

// The runbook "three" is at index 2, on the second page of the two-per-page fake. The slug "two"
// exists under both a/b and c/d.
TEST(RunbookRef, ResolvingForACommand) {
  const std::vector<v1::Runbook> all = {runbook("1", "a/b", "one"), runbook("2", "a/b", "two"),
                                        runbook("3", "a/b", "three"), runbook("4", "c/d", "two")};
  std::vector<std::string> tokens;
  auto list = pagedList(all, &tokens);

  // A default RepoSource gives no preferred source and carries no error.
  auto found = resolveRunbookNoVersion(list, {}, "three");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found->runbook_id(), "3");
  // Both pages are requested. No third request follows, because the second page has no next token.
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "2"}));

  // The current repository "c/d" breaks the tie between a/b/two and c/d/two. resolveRunbook
  // returns a pair whose first member is the runbook.
  auto preferred = resolveRunbook(list, {"c/d", {}}, "two");
  ASSERT_TRUE(preferred.ok());
  EXPECT_EQ(preferred->first.runbook_id(), "4");

  // A version is refused because these commands act on every version. When the current repository
  // carries an error, that error is appended in parentheses to not-found and ambiguity messages.
  // Even a source of "c/d" given with an error is not used to choose. Every case must be a user
  // error.
  struct Case {
    RepoSource current;
    std::string text;
    std::string err;
  } cases[] = {
      {{}, "one@v2", "this command takes a runbook without @v2: it works on every version"},
      {{"", errs::New("the repository has no remote named origin")},
       "nope",
       "no runbook named \"nope\"\n(the current repository was not used to choose: the "
       "repository has no remote named origin)"},
      {{"c/d", errs::New("unreadable")},
       "two",
       "2 runbooks are named \"two\"; name one of them in full:\n  a/b/two\n  c/d/two\n(the "
       "current repository was not used to choose: unreadable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = resolveRunbookNoVersion(list, c.current, c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().isUser());
    EXPECT_EQ(got.error().text(), c.err);
  }

  // A list call that always fails yields its RPC error text, prefixed with "ListRunbooks: ", and
  // not a not-found message.
  cloudtypes::ListRunbooksCall failing =
      [](const v1::ListRunbooksRequest&) -> errs::Result<v1::ListRunbooksResponse> {
    return errs::FromStatus(7, "denied");
  };
  EXPECT_EQ(resolveRunbookNoVersion(failing, {}, "one").error().text(),
            "ListRunbooks: rpc error: code = PermissionDenied desc = denied");
}

// IsUUID accepts lower or upper case hex, braces, a "urn:uuid:" prefix in any case, and 32 hex
// digits without dashes. It rejects a short group, a wrong separator, a non-hex digit, an
// unbalanced brace, a bare first group and empty text.
TEST(RunbookRef, RunbookIDs) {
  struct Case {
    std::string text;
    bool uuid;
  } cases[] = {
      {"3f95ea25-1c2d-4e5f-8a9b-0c1d2e3f4a5b", true},
      {"3F95EA25-1C2D-4E5F-8A9B-0C1D2E3F4A5B", true},
      {"{3f95ea25-1c2d-4e5f-8a9b-0c1d2e3f4a5b}", true},
      {"urn:uuid:3f95ea25-1c2d-4e5f-8a9b-0c1d2e3f4a5b", true},
      {"URN:UUID:3f95ea25-1c2d-4e5f-8a9b-0c1d2e3f4a5b", true},
      {"3f95ea251c2d4e5f8a9b0c1d2e3f4a5b", true},
      {"3f95ea25-1c2d-4e5f-8a9b-0c1d2e3f4a5", false},
      {"3f95ea25-1c2d-4e5f-8a9b_0c1d2e3f4a5b", false},
      {"3f95ea25-1c2d-4e5f-8a9b-0c1d2e3f4a5g", false},
      {"{3f95ea25-1c2d-4e5f-8a9b-0c1d2e3f4a5b", false},
      {"3f95ea25", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUUID(c.text), c.uuid) << c.text;

  std::vector<std::string> tokens;
  auto list = pagedList({runbook("rb-1", "a/b", "one")}, &tokens);
  // A UUID goes to the server unchecked, even when no runbook has it.
  auto byID = resolveRunbookID(list, {}, "3f95ea25-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  ASSERT_TRUE(byID.ok());
  EXPECT_EQ(*byID, "3f95ea25-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
  // No page token was recorded, so the list call never ran for a UUID.
  EXPECT_TRUE(tokens.empty());

  // Text that is not a UUID is resolved through the list, and the result is the matching runbook's
  // id.
  auto bySlug = resolveRunbookID(list, {}, "a/b/one");
  ASSERT_TRUE(bySlug.ok()) << bySlug.error().text();
  EXPECT_EQ(*bySlug, "rb-1");
  EXPECT_EQ(resolveRunbookID(list, {}, "one@v1").error().text(),
            "this command takes a runbook without @v1: it works on every version");
}

}  // namespace
}  // namespace runbookslug
