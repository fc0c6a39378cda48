// runbook files in-process against the fake cloud, with the signed download
// addresses served over HTTPS by the fake's own TLS port; and the texts that
// tell where a run's file inputs came from.
#include "cli/cmd/tavrik/runbook/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cmd/tavrik/groups.h"
#include "tavrik/v1/admin_service.pb.h"
#include "testing/call_text.h"
#include "testing/cli_env.h"
#include "testing/fake_collector.h"
#include "testing/fakecloud.h"
#include "testing/file_text.h"
#include "testing/process.h"
#include "testing/scoped_cwd.h"

namespace tavrik {
namespace {

namespace fs = std::filesystem;
namespace v1 = tavrik::v1;
using Args = std::vector<std::string>;
using testing_support::TempDir;

// Full gRPC method paths that the fake cloud dispatches on and records calls under; callsTo picks
// out one method's calls by the same string.
constexpr char kGetRunTree[] = "/tavrik.v1.AdminService/GetRunTree";
constexpr char kGetURL[] = "/tavrik.v1.AdminService/GetRunAttachmentURL";

// Builds one attachment from the fields the listing and the download use: the id is what
// GetRunAttachmentURL is asked for, the name is what a download argument is matched against, the
// size becomes the SIZE column (1536 shows as "1.5 KB") and the type the TYPE column.
v1::RunAttachment attachment(const std::string& id, const std::string& name, int64_t size,
                             const std::string& type) {
  v1::RunAttachment a;
  a.set_file_id(id);
  a.set_name(name);
  a.set_size(size);
  a.set_media_type(type);
  return a;
}

// The run's own log, a flash node tried twice with a log each time, and a
// node that attached nothing.
v1::RunTree flashTree() {
  // Four attachments in all: summary.json on the run itself, then uuu.log in the first attempt and
  // uuu.log plus the dmesg file in the second. Because two attachments share the name uuu.log, a
  // download by that name is ambiguous.
  v1::RunTree t;
  *t.add_files() = attachment("f-0", "summary.json", 1536, "application/json");
  // Both attempts hang off this one node, so all three of its files show the node name "Flash
  // firmware" in the NODE column.
  auto* flash = t.add_nodes();
  flash->set_name("Flash firmware");
  *flash->add_attempts()->add_files() = attachment("f-1", "uuu.log", 200, "text/plain");
  // 3 << 20 is 3145728 bytes, which the listing shows as "3.0 MB". The dmesg name carries a raw
  // escape byte, so the test can check that the listing escapes it.
  auto* second = flash->add_attempts();
  *second->add_files() = attachment("f-2", "uuu.log", 3 << 20, "text/plain");
  *second->add_files() = attachment("f-3", "dmesg\x1b[2J.txt", 0, "text/plain");
  // A node with no attempts adds no rows.
  t.add_nodes()->set_name("Boot");
  return t;
}

using testkit::readFile;

// The handlers read tree_, treeStatus_, url_, filename_ and body_ at the moment a call arrives. A
// test therefore changes what the fake answers by assigning these fields before each run().
class FilesTest : public ::testing::Test {
 protected:
  // Every handler captures this. Each GetRunTree reply copies the current tree_ and returns the
  // current treeStatus_, so one test can run the command several times against different trees.
  void SetUp() override {
    cli_.useCloud(cloud_);
    tree_ = flashTree();
    cloud_.onUnary<v1::GetRunTreeRequest, v1::RunTree>(
        kGetRunTree, [this](const auto&, auto* resp, const auto&) {
          *resp = tree_;
          return treeStatus_;
        });
    cloud_.onUnary<v1::GetRunAttachmentURLRequest, v1::GetRunAttachmentURLResponse>(
        kGetURL, [this](const v1::GetRunAttachmentURLRequest& req, auto* resp, const auto&) {
          resp->set_url(url_.empty() ? signedURL("/signed/" + req.file_id() + "?sig=s3cr3t")
                                     : url_);
          resp->set_filename(filename_);
          return grpc::Status::OK;
        });
    // The pattern matches every signed address, so any file id gets body_ with status 200.
    cloud_.onHttp("GET", "/signed/.*", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(body_, "application/octet-stream");
    });
  }

  // Builds an HTTPS address on the fake's own address, where it serves the onHttp routes.
  std::string signedURL(const std::string& pathAndQuery) const {
    return "https://" + cloud_.address() + pathAndQuery;
  }

  // ScopedCwd holds the temp directory as the working directory for one run. Relative paths such
  // as uuu.log or out/flash.log therefore land there. The words are prefixed with "runbook files".
  testkit::CliResult run(const Args& args) {
    testkit::ScopedCwd in(dir_.path());
    Args words = {"runbook", "files"};
    words.insert(words.end(), args.begin(), args.end());
    return cli_.run(testkit::addGroup<newRunbookCommand>, words);
  }

  // rfind(prefix, 0) == 0 is a prefix test. Only requests to /signed/ or /elsewhere count as
  // downloads, so other HTTP traffic never shifts the counts.
  std::vector<testkit::RecordedHttp> downloads() const {
    std::vector<testkit::RecordedHttp> out;
    for (const auto& r : cloud_.httpRequests()) {
      if (r.path.rfind("/signed/", 0) == 0 || r.path.rfind("/elsewhere", 0) == 0) out.push_back(r);
    }
    return out;
  }

  testkit::FakeCloud cloud_;
  testkit::CliEnv cli_;
  TempDir dir_;
  v1::RunTree tree_;
  // A default-constructed grpc::Status is OK, so the tree is served until a test sets an error.
  grpc::Status treeStatus_;
  std::string url_;
  // This is the file name the URL reply gives, which is also where a download without -o lands.
  // The failure cases look for leftovers under this name.
  std::string filename_ = "uuu.log";
  std::string body_ = "flashed 4 partitions\n";
};

// There is one row per attachment, in runFiles order. The run's own file shows "-" as its node,
// and escape bytes in names are printed escaped.
TEST_F(FilesTest, ListsTheRunsFilesWithTheirNodes) {
  auto r = run({"3f95ea25"});
  EXPECT_EQ(r.out,
            "NAME              SIZE    TYPE              NODE\n"
            "summary.json      1.5 KB  application/json  -\n"
            "uuu.log           200 B   text/plain        Flash firmware\n"
            "uuu.log           3.0 MB  text/plain        Flash firmware\n"
            "dmesg\\x1b[2J.txt  0 B     text/plain        Flash firmware\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The listing makes exactly one tree call, sent with the test key as a bearer token and without
  // an appliance header.
  auto calls = cloud_.callsTo(kGetRunTree);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(testkit::callText(calls[0]), R"(GetRunTree run_id: "3f95ea25")");
  EXPECT_EQ(calls[0].info.meta("authorization"), "Bearer test-key");
  EXPECT_FALSE(calls[0].info.hasMeta("x-appliance-id"));

  // A node with an empty attempt still holds no attachments, so the command prints the "no files"
  // sentence instead of an empty table.
  tree_.Clear();
  tree_.add_nodes()->add_attempts();
  r = run({"3f95ea25"});
  EXPECT_EQ(r.out, "The run attached no files.\n");
  EXPECT_EQ(r.status, 0);

  // The status message of the failed call becomes the error text after "tavrik: ". Nothing goes to
  // standard output, and the exit status is 1.
  treeStatus_ = grpc::Status(grpc::StatusCode::NOT_FOUND, "run 3f95ea25 not found");
  r = run({"3f95ea25"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrik: run 3f95ea25 not found\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(FilesTest, DownloadsOneFileByName) {
  // The name the cloud gives may hold directories: only its last element
  // lands, in the current directory.
  struct Case {
    std::string name;
    std::string filename;
    Args extra;
    std::string path;  // relative to the working directory
    std::string shown;
  } cases[] = {
      {"the reply's name", "summary.json", {}, "summary.json", "summary.json"},
      {"directories dropped", "logs/../../etc/summary.json", {}, "summary.json", "summary.json"},
      {"backslashes too", "C:\\logs\\summary.json", {}, "summary.json", "summary.json"},
      {"-o writes where it says",
       "../summary.json",
       {"-o", "out/flash.log"},
       "out/flash.log",
       "out/flash.log"},
  };
  // The body is 300003 bytes; 300003 / 1024 is about 292.97, which shows as "293.0 KB". The
  // pre-existing file holds 400000 bytes, more than the body, so equal contents afterwards prove
  // that the file was truncated and not just written over from the start.
  body_ = std::string(300000, 'x') + "end";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created on every pass so that the -o case has its parent directory; creating it again is
    // harmless.
    fs::create_directories(fs::path(dir_.path()) / "out");
    // An existing file is overwritten.
    std::ofstream(fs::path(dir_.path()) / c.path) << std::string(400000, 'o');
    filename_ = c.filename;
    // Taking the count before each run lets each pass assert exactly one more download.
    const size_t before = downloads().size();
    Args args = {"3f95ea25", "summary.json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Downloaded " + c.shown + " (293.0 KB)\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile((fs::path(dir_.path()) / c.path).string()), body_);
    auto got = downloads();
    ASSERT_EQ(got.size(), before + 1);
    // The signed address carries its own authorisation: nothing else goes.
    EXPECT_EQ(got.back().path, "/signed/f-0");
    EXPECT_EQ(got.back().header("Authorization"), "");
    EXPECT_EQ(got.back().header("X-Tavrik-Org-Override"), "");
  }
  // The URL request names both the run and the matched attachment's file id.
  auto urls = cloud_.callsTo(kGetURL);
  ASSERT_FALSE(urls.empty());
  EXPECT_EQ(testkit::callText(urls[0]), R"(GetRunAttachmentURL run_id: "3f95ea25" file_id: "f-0")");
  // The climbing name "logs/../../etc/summary.json" must not create anything next to the temp
  // directory.
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()).parent_path() / "etc"));
}

// Every case expects exit status 1 and nothing on standard output. Only the cut-short answer
// leaves a file behind.
TEST_F(FilesTest, DownloadFailures) {
  // These routes sit under /elsewhere, which downloads() also counts.
  cloud_.onHttp("GET", "/elsewhere/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such object", "text/plain");
  });
  cloud_.onHttp("GET", "/elsewhere/moved", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", signedURL("/signed/f-0"));
  });
  // Promises more than it sends, then hangs up.
  cloud_.onHttp("GET", "/elsewhere/cut", [](const httplib::Request&, httplib::Response& res) {
    // The declared length is 1000 bytes, but the first call writes 7 bytes and any later call
    // returns false, which ends the answer. The client gets a short body, and the 7 bytes stay in
    // uuu.log.
    res.set_content_provider(1000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write("partial", 7);
                               return true;
                             });
  });
  // Bound for the whole test and never listening: no other test can take it.
  testkit::RefusingPort refusing;
  // A real port that refuses connections, so that the download cannot reach the store.
  const std::string closed = "https://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
  struct Case {
    std::string name;
    Args args;
    std::string url;
    std::string filename;
    std::string err;
    // When a case expects no file, uuu.log must be absent. It was removed at the start of each
    // pass, so any file found was made by that run.
    std::string leftFile;  // what stays in uuu.log; "" for no file
  } cases[] = {
      {"no file of that name",
       {"3f95ea25", "UUU.log"},
       "",
       "uuu.log",
       "tavrik: the run attached no file named \"UUU.log\"\n"},
      {"two attempts attached it",
       {"3f95ea25", "uuu.log"},
       "",
       "uuu.log",
       "tavrik: the run attached 2 files named \"uuu.log\": download from the run page\n"},
      {"the store refuses",
       {"3f95ea25", "summary.json"},
       "/elsewhere/missing",
       "uuu.log",
       "tavrik: the file store answered HTTP 404\n"},
      {"a redirect is not followed",
       {"3f95ea25", "summary.json"},
       "/elsewhere/moved",
       "uuu.log",
       "tavrik: the file store answered HTTP 302\n"},
      {"nobody listens",
       {"3f95ea25", "summary.json"},
       closed,
       "uuu.log",
       "tavrik: could not reach the file store\n"},
      {"plain HTTP is refused",
       {"3f95ea25", "summary.json"},
       "http://" + std::string("127.0.0.1:1") + "/x",
       "uuu.log",
       "tavrik: could not reach the file store\n"},
      {"the answer is cut short",
       {"3f95ea25", "summary.json"},
       "/elsewhere/cut",
       "uuu.log",
       "",
       "partial"},
      {"a name that is a directory",
       {"3f95ea25", "summary.json"},
       "",
       "logs/",
       "tavrik: the file store names the file \"logs/\", which is no file name to write: choose "
       "one with --output\n"},
      {"a name that climbs",
       {"3f95ea25", "summary.json"},
       "",
       "a/..",
       "tavrik: the file store names the file \"a/..\", which is no file name to write: choose "
       "one with --output\n"},
      {"no name",
       {"3f95ea25", "summary.json"},
       "",
       "",
       "tavrik: the file store names the file \"\", which is no file name to write: choose one "
       "with --output\n"},
  };
  // The name cases show that matching is case-sensitive ("UUU.log" finds nothing) and that a name
  // attached twice is refused instead of picked. For the bad-name cases, the file name that
  // arrives decides the error before anything is written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fs::path(dir_.path()) / "uuu.log");
    // A case URL that starts with '/' is a path on the fake's TLS port. An empty one keeps the
    // default signed address. Anything else, such as the closed port or plain http, is sent as
    // written.
    url_ = c.url.empty() || c.url[0] != '/' ? c.url : signedURL(c.url);
    filename_ = c.filename;
    auto r = run(c.args);
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      // The copy's own failure, whatever curl calls it.
      EXPECT_NE(r.err, "");
    } else {
      // Only the text before any "tavrik: debug:" line is compared, so the expected error holds
      // whether or not debug output follows it.
      EXPECT_EQ(r.err.substr(0, r.err.find("tavrik: debug:")), c.err);
    }
    EXPECT_EQ(r.status, 1);
    const auto left = fs::path(dir_.path()) / "uuu.log";
    if (c.leftFile.empty()) {
      EXPECT_FALSE(fs::exists(left));
    } else {
      EXPECT_EQ(readFile(left.string()), c.leftFile);
    }
  }
  // The signed address's query is a credential: no message shows it.
  url_ = closed + "?sig=s3cr3t";
  filename_ = "uuu.log";
  auto r = run({"3f95ea25", "summary.json", "--debug"});
  EXPECT_NE(r.err.find("tavrik: debug: Get \"" + closed + "\": "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
}

// No parent directories are made for -o. The error is the file system's own, in the form "open
// <path>: <cause>".
TEST_F(FilesTest, AnUnwritableOutputIsTheFileSystemsError) {
  auto r = run({"3f95ea25", "summary.json", "-o", "no/such/dir/x"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrik: open no/such/dir/x: no such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

// 0666 under a umask of 022 gives 0644. The old umask goes back right after the run so that later
// tests keep theirs. The file is uuu.log because that is the default filename_.
TEST_F(FilesTest, ADownloadedFileTakesTheUmask) {
  const mode_t old = ::umask(022);
  auto r = run({"3f95ea25", "summary.json"});
  ::umask(old);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(dir_.path()) / "uuu.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Always sets the key and the origin. fill, when given, sets the rest of the source.
v1::RunbookRunFile fileInput(const std::string& key, v1::RunbookFileOrigin origin,
                             const std::function<void(v1::RunbookRunFileSource&)>& fill = {}) {
  v1::RunbookRunFile f;
  f.set_key(key);
  f.mutable_source()->set_origin(origin);
  if (fill) fill(*f.mutable_source());
  return f;
}

// The release case drops one trailing "/" from a GitHub address to get owner/repo, and cuts a
// 13-character commit to its first 7. The artifact case keeps a 4-character commit whole, shows a
// non-GitHub repository as its full address, and appends ".zip" to the artifact name.
TEST(RunFileSources, OneLineEach) {
  auto release = [](v1::RunbookRunFileSource& s) {
    s.set_repository_url("https://github.com/acme/firmware/");
    s.set_release_tag("v1.4.0");
    s.set_source_name("app.bin");
    s.set_commit_sha("4f9c2ab1e0d77");
    s.set_release_url("https://github.com/acme/firmware/releases/tag/v1.4.0");
  };
  auto artifact = [](v1::RunbookRunFileSource& s) {
    s.set_repository_url("https://git.example.com/acme/firmware");
    s.set_workflow_run_number(412);
    s.set_source_name("build");
    s.set_commit_sha("4f9c");
    s.set_workflow_run_url("https://github.com/acme/firmware/actions/runs/99");
  };
  // An empty optional stands for a null file pointer. The origin cast from 9 stands for an origin
  // this client does not know, which tells nothing, just as UNSPECIFIED does.
  struct Case {
    std::string name;
    std::optional<v1::RunbookRunFile> file;
    std::string want;
  } cases[] = {
      {"no file", std::nullopt, ""},
      {"no source", v1::RunbookRunFile(), ""},
      {"an origin this client does not know",
       fileInput("FW", static_cast<v1::RunbookFileOrigin>(9)), ""},
      {"unspecified", fileInput("FW", v1::RUNBOOK_FILE_ORIGIN_UNSPECIFIED), ""},
      {"uploaded", fileInput("FW", v1::RUNBOOK_FILE_ORIGIN_UPLOAD),
       "uploaded, not from the source"},
      {"a release asset", fileInput("FW", v1::RUNBOOK_FILE_ORIGIN_RELEASE_ASSET, release),
       "acme/firmware@v1.4.0 app.bin (commit 4f9c2ab) "
       "https://github.com/acme/firmware/releases/tag/v1.4.0"},
      {"a bare release",
       fileInput("FW", v1::RUNBOOK_FILE_ORIGIN_RELEASE_ASSET,
                 [](v1::RunbookRunFileSource& s) {
                   s.set_repository_url("https://github.com/acme/fw");
                   s.set_release_tag("v2");
                   s.set_source_name("fw.bin");
                 }),
       "acme/fw@v2 fw.bin"},
      {"a workflow artifact elsewhere, a short commit",
       fileInput("BUILD", v1::RUNBOOK_FILE_ORIGIN_WORKFLOW_ARTIFACT, artifact),
       "https://git.example.com/acme/firmware run #412 build.zip (commit 4f9c) "
       "https://github.com/acme/firmware/actions/runs/99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeRunFileSource(c.file ? &*c.file : nullptr), c.want);
  }

  // An empty run and a null run both give "-". Inputs join with "; " in the order they were added.
  v1::RunbookRun run;
  EXPECT_EQ(runFilesCell(nullptr), "-");
  EXPECT_EQ(runFilesCell(&run), "-");
  *run.add_file_inputs() = fileInput("FIRMWARE", v1::RUNBOOK_FILE_ORIGIN_UPLOAD);
  EXPECT_EQ(runFilesCell(&run), "FIRMWARE uploaded, not from the source");
  // A key with no source makes describeRunFileSource give "", and runFilesCell skips any input
  // like that.
  run.add_file_inputs()->set_key("CONFIG");  // nothing to tell: left out
  *run.add_file_inputs() = fileInput("BUILD", v1::RUNBOOK_FILE_ORIGIN_WORKFLOW_ARTIFACT,
                                     [](v1::RunbookRunFileSource& s) {
                                       s.set_repository_url("https://github.com/acme/fw");
                                       s.set_workflow_run_number(7);
                                       s.set_source_name("dist");
                                     });
  EXPECT_EQ(runFilesCell(&run),
            "FIRMWARE uploaded, not from the source; BUILD acme/fw run #7 dist.zip");

  EXPECT_EQ(repositoryName(nullptr), "");
  v1::RunbookRunFileSource s;
  s.set_repository_url("https://github.com/");
  EXPECT_EQ(repositoryName(&s), "");
  s.set_repository_url("http://github.com/acme/fw");
  EXPECT_EQ(repositoryName(&s), "http://github.com/acme/fw");
}

}  // namespace
}  // namespace tavrik
