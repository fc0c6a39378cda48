// runbook delete and runbook merge against the fake cloud: the dry run, the
// question it leads to, the real request and the report.
#include "cli/cmd/tavrik/runbook/catalog_test_fixture.h"
#include "testing/git_repo.h"

namespace tavrik::catalogtest {
namespace {

// Expected on stderr by each case that needs a confirmation but sets no .answer and passes no
// --force; such a case stops after its listing or dry run and sends no changing request.
const std::string kNoTerminal =
    "tavrik: this needs confirmation and stdin is not a terminal: pass --force to proceed without "
    "it\n";

// Catalog fixture for delete and merge: SetUp fills base_, and a case's .setup lambda adjusts the
// Catalog before that case runs.
class RunbookCleanup : public CatalogRuns {
 protected:
  // Every test here starts from three runbooks: rb-1 and rb-2 pushed from acme/fw, and rb-9 a
  // legacy one with the display name "Old flash" and the slug "old-flash", shown as
  // legacy/old-flash by merge.
  void SetUp() override {
    CatalogRuns::SetUp();
    // The "main" passed for rb-1 is what the prompts later call its production version; rb-2 gets
    // none, which is why archiving burn reports 0 versions.
    base_.runbooks = {pushed("rb-1", "acme/fw", "flash", "main"), pushed("rb-2", "acme/fw", "burn"),
                      legacy("rb-9", "Old flash", "old-flash")};
    // Only rb-1 has listed versions, main flagged true and feat/a; listing rb-2 or rb-9 yields an
    // empty list, so their archive prompts count 0 versions.
    v1::ListRunbookVersionsResponse flash;
    *flash.add_versions() = version("main", true);
    *flash.add_versions() = version("feat/a");
    // Two versions here means the plain "flash" archive prompt counts 2, and deleting feat/a
    // leaves main, so no archive warning appears.
    base_.versions["rb-1"] = flash;
  }
};

// Argument checks that fail before any request: a runbook name and the --source/--version pair are
// alternatives, --source alone is not enough, the format must be text or json, and without
// --source the source is read from the working directory's Git origin.
TEST_F(RunbookCleanup, DeleteNeedsOneForm) {
  // Given when neither a runbook nor --version is named, including when only --source is passed.
  const std::string nameOne =
      "tavrik: name a runbook (acme/firmware/flash or acme/firmware/flash@<version>), or pass "
      "--version to remove a version from every runbook of a source\n";
  // Given when a runbook name is combined with either --source or --version; the "rm" spelling
  // behaves like "delete".
  const std::string notBoth = "tavrik: name a runbook, or pass --source and --version, not both\n";
  // No case lists .calls, so each must fail before the fake cloud sees a request; the status is 1
  // throughout.
  expectRuns({
      {.name = "nothing", .args = {"runbook", "delete"}, .err = nameOne, .status = 1},
      {.name = "--source alone",
       .args = {"runbook", "delete", "--source", "acme/fw"},
       .err = nameOne,
       .status = 1},
      {.name = "a runbook and --version",
       .args = {"runbook", "delete", "flash", "--version", "main"},
       .err = notBoth,
       .status = 1},
      {.name = "a runbook and --source",
       .args = {"runbook", "rm", "flash", "--source", "acme/fw"},
       .err = notBoth,
       .status = 1},
      {.name = "a bad format",
       .args = {"runbook", "delete", "flash", "--format", "yaml"},
       .err = "tavrik: unknown --format \"yaml\" (want text or json)\n",
       .status = 1},
      {.name = "outside a repository without --source, before any call",
       .args = {"runbook", "delete", "--version", "feat/a"},
       .err = "tavrik: cannot tell which source to use:\n"
              "  this is not a Git repository: pass --source <owner/repo>\n",
       .status = 1},
      {.name = "a --source that is a remote address without owner/repo",
       .args = {"runbook", "delete", "--version", "feat/a", "--source", "git@github.com:"},
       .err = "tavrik: --source: cannot read owner/repo from the origin remote: pass --source\n",
       .status = 1},
  });
}

// Deleting one version named with @: ListRunbooks resolves the name, ListRunbookVersions checks
// the version exists and supplies the prompt's warnings, then DeleteRunbookVersion is sent;
// --force skips the listing.
TEST_F(RunbookCleanup, DeleteOneVersion) {
  // A call is recorded as its method name followed by the request in protobuf text form.
  const std::string listed = R"(ListRunbookVersions runbook_id: "rb-1")";
  const std::string removeFeat = R"(DeleteRunbookVersion runbook_id: "rb-1" version: "feat/a")";
  // Names may be short ("flash@feat/a") or full; answers are read case-blind ("YES" counts), while
  // version names must match exactly, so "Feat/A" is refused after the listing.
  expectRuns({
      {.name = "asked and removed",
       .args = {"runbook", "delete", "acme/fw/flash@feat/a"},
       .calls = {"ListRunbooks", listed, removeFeat},
       .out = "Removed acme/fw/flash@feat/a\n",
       .err = "Remove version \"feat/a\" of acme/fw/flash? [y/N] ",
       .answer = "y\n"},
      {.name = "the only version, and the production one",
       .setup =
           [](Catalog& c) {
             // Dropping feat/a leaves main as rb-1's only version, so the prompt warns both that
             // production goes and that the runbook will be archived.
             c.versions["rb-1"].mutable_versions()->RemoveLast();
             // versionRemoved is the fake DeleteRunbookVersion reply; its archived flag adds the
             // "Archived ... last version" line, and was_production shows in JSON.
             c.versionRemoved.set_archived(true);
             c.versionRemoved.set_was_production(true);
           },
       .args = {"runbook", "delete", "flash@main"},
       .calls = {"ListRunbooks", listed,
                 R"(DeleteRunbookVersion runbook_id: "rb-1" version: "main")"},
       .out = "Removed acme/fw/flash@main\n"
              "Archived acme/fw/flash: that was its last version\n",
       .err = "Remove version \"main\" of acme/fw/flash? \"main\" is the production version, so "
              "the runbook will have none; it is the last version, so the runbook will be "
              "archived. [y/N] ",
       .answer = "YES\n"},
      {.name = "declined",
       .args = {"runbook", "delete", "flash@feat/a"},
       .calls = {"ListRunbooks", listed},
       .err = "Remove version \"feat/a\" of acme/fw/flash? [y/N] Aborted.\n",
       .answer = "n\n"},
      {.name = "a version the runbook does not have; case counts",
       .args = {"runbook", "delete", "flash@Feat/A"},
       .calls = {"ListRunbooks", listed},
       .err = "tavrik: acme/fw/flash has no version \"Feat/A\"\n",
       .status = 1,
       .answer = "y\n"},
      {.name = "no terminal to ask at",
       .args = {"runbook", "delete", "flash@feat/a"},
       .calls = {"ListRunbooks", listed},
       .err = kNoTerminal,
       .status = 1},
      {.name = "--force lists nothing and leaves a missing version to the service",
       .setup =
           [](Catalog& c) {
             // refuse maps a method name to the gRPC status the fake returns; the status message
             // is printed after "tavrik: ", and with --force nothing checked the version
             // beforehand.
             c.refuse["DeleteRunbookVersion"] =
                 grpc::Status(grpc::StatusCode::NOT_FOUND, "no version \"gone\"");
           },
       .args = {"runbook", "delete", "flash@gone", "--force"},
       .calls = {"ListRunbooks", R"(DeleteRunbookVersion runbook_id: "rb-1" version: "gone")"},
       .err = "tavrik: no version \"gone\"\n",
       .status = 1},
      {.name = "JSON",
       .setup = [](Catalog& c) { c.versionRemoved.set_was_production(true); },
       .args = {"runbook", "delete", "flash@feat/a", "--force", "--format", "json"},
       .calls = {"ListRunbooks", removeFeat},
       .out = "{\n"
              "  \"runbooks\": [\n"
              "    {\n"
              "      \"runbook\": \"acme/fw/flash\",\n"
              "      \"version\": \"feat/a\",\n"
              "      \"was_production\": true,\n"
              "      \"archived\": false\n"
              "    }\n"
              "  ]\n"
              "}\n"},
  });
}

// Naming a runbook without a version archives it through DeleteRunbook; the prompt counts versions
// from ListRunbookVersions, the report from the reply.
TEST_F(RunbookCleanup, ArchiveRunbook) {
  expectRuns({
      {.name = "one version, the production one",
       .setup =
           [](Catalog& c) {
             // With feat/a gone the listing holds only main, giving "1 version" and the production
             // note; versionsRemoved = 1 makes the report agree.
             c.versions["rb-1"].mutable_versions()->RemoveLast();
             // versionsRemoved is the count the fake DeleteRunbook returns; the legacy case below
             // sets 2 against an empty listing, so its prompt says 0 and its report says 2.
             c.versionsRemoved = 1;
           },
       .args = {"runbook", "delete", "acme/fw/flash"},
       .calls = {"ListRunbooks", R"(ListRunbookVersions runbook_id: "rb-1")",
                 R"(DeleteRunbook runbook_id: "rb-1")"},
       .out = "Archived acme/fw/flash (1 version removed)\n",
       .err = "Archive acme/fw/flash? This removes its 1 version (the production version "
              "\"main\" among them). Runs and results are kept, and a push restores it. [y/N] ",
       .answer = "y\n"},
      {.name = "no versions",
       .args = {"runbook", "delete", "burn"},
       .calls = {"ListRunbooks", R"(ListRunbookVersions runbook_id: "rb-2")",
                 R"(DeleteRunbook runbook_id: "rb-2")"},
       .out = "Archived acme/fw/burn (0 versions removed)\n",
       .err = "Archive acme/fw/burn? This removes its 0 versions. Runs and results are kept, and "
              "a push restores it. [y/N] ",
       .answer = "y\n"},
      {.name = "a legacy runbook goes by its display name",
       .setup = [](Catalog& c) { c.versionsRemoved = 2; },
       .args = {"runbook", "delete", "Old flash"},
       .calls = {"ListRunbooks", R"(ListRunbookVersions runbook_id: "rb-9")",
                 R"(DeleteRunbook runbook_id: "rb-9")"},
       .out = "Archived Old flash (2 versions removed)\n",
       .err = "Archive Old flash? This removes its 0 versions. Runs and results are kept, and a "
              "push restores it. [y/N] ",
       .answer = "y\n"},
      {.name = "declined",
       .args = {"runbook", "delete", "flash"},
       .calls = {"ListRunbooks", R"(ListRunbookVersions runbook_id: "rb-1")"},
       .err = "Archive acme/fw/flash? This removes its 2 versions (the production version "
              "\"main\" among them). Runs and results are kept, and a push restores it. [y/N] "
              "Aborted.\n",
       .answer = "\n"},
      {.name = "JSON",
       .setup = [](Catalog& c) { c.versionsRemoved = 2; },
       .args = {"runbook", "delete", "flash", "--force", "--format", "json"},
       .calls = {"ListRunbooks", R"(DeleteRunbook runbook_id: "rb-1")"},
       .out = "{\n"
              "  \"runbooks\": [\n"
              "    {\n"
              "      \"runbook\": \"acme/fw/flash\",\n"
              "      \"archived\": true\n"
              "    }\n"
              "  ],\n"
              "  \"versions_removed\": 2\n"
              "}\n"},
      {.name = "refused for want of a permission",
       .setup =
           [](Catalog& c) {
             // For PERMISSION_DENIED the command appends a hint to ask an Admin of the
             // organization.
             c.refuse["DeleteRunbook"] = grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                                                      "this needs the runbooks.author permission");
           },
       .args = {"runbook", "delete", "flash", "--force"},
       .calls = {"ListRunbooks", R"(DeleteRunbook runbook_id: "rb-1")"},
       .err = "tavrik: this needs the runbooks.author permission — ask an Admin of your "
              "organization for it\n",
       .status = 1},
  });
}

// Deleting a version across a source: DeleteRunbookVersionsBySource goes first with dry_run true,
// its reply feeds the prompt, and the same request without dry_run follows; nothing runs before
// the dry run, not even with --force.
TEST_F(RunbookCleanup, DeleteBySource) {
  // removed(name, production, archived): a and c lose their last version, b its production one,
  // giving the first case "1 of them is the production version; 2 ... will be archived".
  base_.dryRemoval.clear_removed();
  *base_.dryRemoval.add_removed() = removed("a", false, true);
  *base_.dryRemoval.add_removed() = removed("b", true, false);
  *base_.dryRemoval.add_removed() = removed("c", false, true);
  // The real reply repeats the dry one unless a case changes removal, as the --force JSON case
  // does.
  base_.removal = base_.dryRemoval;
  // dry_run appears only in the first request; proto text form omits a false field, so the real
  // request ends at version.
  const std::string dry =
      R"(DeleteRunbookVersionsBySource source: "acme/fw" version: "feat/x" dry_run: true)";
  const std::string real = R"(DeleteRunbookVersionsBySource source: "acme/fw" version: "feat/x")";
  // One line per runbook in the reply's order, with the archive note where archived is set.
  const std::string removedText =
      "Removed acme/fw/a@feat/x (archived: its last version)\n"
      "Removed acme/fw/b@feat/x\n"
      "Removed acme/fw/c@feat/x (archived: its last version)\n";
  // The prompt lists runbook names in the reply's order and picks singular or plural forms from
  // the counts.
  expectRuns({
      {.name = "three runbooks",
       .args = {"runbook", "delete", "--source", "acme/fw", "--version", "feat/x"},
       .calls = {dry, real},
       .out = removedText,
       .err = "Remove version \"feat/x\" from 3 runbooks of acme/fw (a, b, c)? 1 of them is the "
              "production version; 2 have no other version and will be archived. [y/N] ",
       .answer = "y\n"},
      {.name = "one runbook, nothing to note",
       .setup =
           [](Catalog& c) {
             // With one runbook neither production nor archived, the prompt has no note and says
             // "1 runbook".
             c.dryRemoval.clear_removed();
             *c.dryRemoval.add_removed() = removed("a", false, false);
             c.removal = c.dryRemoval;
           },
       .args = {"runbook", "delete", "--source", "acme/fw", "--version", "feat/x"},
       .calls = {dry, real},
       .out = "Removed acme/fw/a@feat/x\n",
       .err = "Remove version \"feat/x\" from 1 runbook of acme/fw (a)? [y/N] ",
       .answer = "y\n"},
      {.name = "two production versions and one archive",
       .setup =
           [](Catalog& c) {
             // a and b are both production and a is also archived: 2 production ("are") and 1
             // archive ("has"); "no" declines, so the real request is never sent.
             c.dryRemoval.clear_removed();
             *c.dryRemoval.add_removed() = removed("a", true, true);
             *c.dryRemoval.add_removed() = removed("b", true, false);
           },
       .args = {"runbook", "delete", "--source", "acme/fw", "--version", "feat/x"},
       .calls = {dry},
       .err = "Remove version \"feat/x\" from 2 runbooks of acme/fw (a, b)? 2 of them are the "
              "production version; 1 has no other version and will be archived. [y/N] Aborted.\n",
       .answer = "no\n"},
      {.name = "a remote address as --source",
       .args = {"runbook", "delete", "--source", "git@github.com:acme/fw.git", "--version",
                "feat/x", "--force"},
       .calls = {dry, real},
       .out = removedText},
      {.name = "--force still asks for the dry run; the report is the real one's",
       .setup =
           [](Catalog& c) {
             // The real reply holds only b while the dry one holds three; the JSON report lists b
             // alone, so reports follow the real reply.
             c.removal.clear_removed();
             *c.removal.add_removed() = removed("b", true, false);
           },
       .args = {"runbook", "delete", "--source", "acme/fw", "--version", "feat/x", "--force",
                "--format", "json"},
       .calls = {dry, real},
       .out = "{\n"
              "  \"runbooks\": [\n"
              "    {\n"
              "      \"runbook\": \"acme/fw/b\",\n"
              "      \"version\": \"feat/x\",\n"
              "      \"was_production\": true,\n"
              "      \"archived\": false\n"
              "    }\n"
              "  ]\n"
              "}\n"},
      {.name = "no terminal",
       .args = {"runbook", "delete", "--source", "acme/fw", "--version", "feat/x"},
       .calls = {dry},
       .err = kNoTerminal,
       .status = 1},
      {.name = "nothing to remove",
       .setup = [](Catalog& c) { c.dryRemoval.clear_removed(); },
       .args = {"runbook", "delete", "--source", "acme/fw", "--version", "feat/x"},
       .calls = {dry},
       .out = "No runbook of acme/fw has a version \"feat/x\"\n"},
      {.name = "nothing to remove, as JSON",
       .setup = [](Catalog& c) { c.dryRemoval.clear_removed(); },
       .args = {"runbook", "delete", "--source", "acme/fw", "--version", "feat/x", "--format",
                "json"},
       .calls = {dry},
       .out = "{\n  \"runbooks\": []\n}\n"},
      {.name = "a failed dry run changes nothing",
       .setup =
           [](Catalog& c) {
             // The refusal also hits the dry run, so the command stops after it despite --force
             // and reports the status message.
             c.refuse["DeleteRunbookVersionsBySource"] =
                 grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later");
           },
       .args = {"runbook", "delete", "--source", "acme/fw", "--version", "feat/x", "--force"},
       .calls = {dry},
       .err = "tavrik: try later\n",
       .status = 1},
  });
}

// Without --source the source comes from the origin remote of the working directory's repository.
TEST_F(RunbookCleanup, DeleteBySourceOfTheOriginRemote) {
  base_.dryRemoval.clear_removed();
  *base_.dryRemoval.add_removed() = removed("flash", false, false);
  base_.removal = base_.dryRemoval;
  // GitRepo makes a repository whose path expectRuns uses as the working directory.
  testkit::GitRepo repo;
  // The https origin becomes source "acme/fw" in both requests.
  repo.git({"remote", "add", "origin", "https://github.com/acme/fw.git"});
  expectRuns({{.name = "the source of the working directory",
               .args = {"runbook", "delete", "--version", "main", "--force"},
               .calls = {R"(DeleteRunbookVersionsBySource source: "acme/fw" version: "main" )"
                         R"(dry_run: true)",
                         R"(DeleteRunbookVersionsBySource source: "acme/fw" version: "main")"},
               .out = "Removed acme/fw/flash@main\n"}},
             repo.path());

  // A repository with no origin remote fails before any request, with its own reason under the
  // same heading.
  testkit::GitRepo noOrigin;
  expectRuns({{.name = "a repository without an origin",
               .args = {"runbook", "delete", "--version", "main"},
               .err = "tavrik: cannot tell which source to use:\n"
                      "  the repository has no remote named origin: pass --source <owner/repo>\n",
               .status = 1}},
             noOrigin.path());
}

// Merging resolves both runbooks with one ListRunbooks each, sends MergeRunbook with dry_run true,
// asks using its run count, then sends it again without dry_run.
TEST_F(RunbookCleanup, Merge) {
  // rb-9 is the legacy "Old flash", rb-1 acme/fw/flash; the first name given is the source, the
  // second the target.
  const std::string dry =
      R"(MergeRunbook source_runbook_id: "rb-9" target_runbook_id: "rb-1" dry_run: true)";
  const std::string real = R"(MergeRunbook source_runbook_id: "rb-9" target_runbook_id: "rb-1")";
  expectRuns({
      {.name = "a legacy runbook into a pushed one",
       .setup =
           [](Catalog& c) {
             // dryMerge is the count the prompt shows and merge the count the report shows; here
             // both are 12.
             c.dryMerge = 12;
             c.merge = 12;
           },
       .args = {"runbook", "merge", "Old flash", "acme/fw/flash"},
       .calls = {"ListRunbooks", "ListRunbooks", dry, real},
       .out = "Merged legacy/old-flash into acme/fw/flash (12 runs moved); legacy/old-flash is "
              "archived\n",
       .err = "Merge legacy/old-flash into acme/fw/flash? 12 runs will move and "
              "legacy/old-flash will be archived. This cannot be undone. [y/N] ",
       .answer = "y\n"},
      {.name = "one run",
       .setup =
           [](Catalog& c) {
             // A count of 1 gives "1 run", not "1 runs".
             c.dryMerge = 1;
             c.merge = 1;
           },
       .args = {"runbook", "merge", "old-flash", "flash"},
       .calls = {"ListRunbooks", "ListRunbooks", dry, real},
       .out = "Merged legacy/old-flash into acme/fw/flash (1 run moved); legacy/old-flash is "
              "archived\n",
       .err = "Merge legacy/old-flash into acme/fw/flash? 1 run will move and legacy/old-flash "
              "will be archived. This cannot be undone. [y/N] ",
       .answer = "y\n"},
      {.name = "no runs, declined",
       .args = {"runbook", "merge", "old-flash", "flash"},
       .calls = {"ListRunbooks", "ListRunbooks", dry},
       .err = "Merge legacy/old-flash into acme/fw/flash? 0 runs will move and legacy/old-flash "
              "will be archived. This cannot be undone. [y/N] Aborted.\n",
       .answer = "n\n"},
      {.name = "JSON counts what the merge moved",
       .setup =
           [](Catalog& c) {
             // The dry count (2) never reaches JSON under --force; runs_moved comes from the real
             // reply (3).
             c.dryMerge = 2;
             c.merge = 3;
           },
       .args = {"runbook", "merge", "old-flash", "flash", "--force", "--format", "json"},
       .calls = {"ListRunbooks", "ListRunbooks", dry, real},
       .out = "{\n"
              "  \"from\": \"legacy/old-flash\",\n"
              "  \"to\": \"acme/fw/flash\",\n"
              "  \"runs_moved\": 3\n"
              "}\n"},
      {.name = "no terminal",
       .args = {"runbook", "merge", "old-flash", "flash"},
       .calls = {"ListRunbooks", "ListRunbooks", dry},
       .err = kNoTerminal,
       .status = 1},
      {.name = "the same runbook named twice",
       .args = {"runbook", "merge", "acme/fw/flash", "FLASH"},
       .calls = {"ListRunbooks", "ListRunbooks"},
       .err = "tavrik: acme/fw/flash and FLASH are the same runbook\n",
       .status = 1},
      {.name = "a version named",
       .args = {"runbook", "merge", "old-flash", "flash@main"},
       .calls = {"ListRunbooks", "ListRunbooks"},
       .err = "tavrik: this command takes a runbook without @main: it works on every version\n",
       .status = 1},
      {.name = "an unknown first runbook stops before the second",
       .args = {"runbook", "merge", "nope", "flash"},
       .calls = {"ListRunbooks"},
       .err = "tavrik: no runbook named \"nope\"\n",
       .status = 1},
      {.name = "a refused dry run",
       .setup =
           [](Catalog& c) {
             // A refused dry run ends the command even with --force, before the real request.
             c.refuse["MergeRunbook"] = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                                     "the runbook has a run in flight");
           },
       .args = {"runbook", "merge", "old-flash", "flash", "--force"},
       .calls = {"ListRunbooks", "ListRunbooks", dry},
       .err = "tavrik: the runbook has a run in flight\n",
       .status = 1},
      {.name = "a bad format, before any call",
       .args = {"runbook", "merge", "old-flash", "flash", "--format", "yaml"},
       .err = "tavrik: unknown --format \"yaml\" (want text or json)\n",
       .status = 1},
  });
}

}  // namespace
}  // namespace tavrik::catalogtest
