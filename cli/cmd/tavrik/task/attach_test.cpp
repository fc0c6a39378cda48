// task attach against a fake controller reached straight, as inside a
// runbook: the chunks of the upload, the media type sent, the attach
// record, and the run token as the call's only credential.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "cli/cmd/tavrik/task/task_test_fixture.h"
#include "tavrik/appliance/v1/run_report.pb.h"
#include "testing/fakestation.h"

namespace tavrik::tasktest {
namespace {

namespace ap = tavrik::appliance::v1;

constexpr char kUpload[] = "/tavrik.appliance.v1.RunReportService/UploadFile";
constexpr size_t kChunk = 262144;

// An upload as the controller saw it.
struct Upload {
  std::vector<ap::FileChunk> chunks;
  bool cancelled = false;
  std::string data() const {
    std::string out;
    for (const auto& c : chunks) out += c.data();
    return out;
  }
  std::vector<size_t> sizes() const {
    std::vector<size_t> out;
    for (const auto& c : chunks) out.push_back(c.data().size());
    return out;
  }
};

class AttachTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    cli_.vars().set("TAVRIK_ENDPOINT", station_.address());
    cli_.vars().set("TAVRIK_RUN_TOKEN", "run-token-1");
    station_.onStream<ap::FileChunk, ap::UploadFileResponse>(
        kUpload, [this](testkit::Stream<ap::FileChunk, ap::UploadFileResponse>& s) {
          Upload u;
          ap::FileChunk c;
          while (s.read(&c)) u.chunks.push_back(c);
          // A finished upload has at least the chunk with its name, so one
          // that sent nothing can only end by being cancelled: wait for it.
          u.cancelled = s.cancelled() || (u.chunks.empty() && !s.sleepFor(std::chrono::seconds(2)));
          std::lock_guard<std::mutex> l(mu_);
          uploads_.push_back(u);
          if (!refusal_.ok()) return refusal_;
          ap::UploadFileResponse resp;
          resp.set_file_id("file-" + std::to_string(uploads_.size()));
          resp.set_size(static_cast<int64_t>(u.data().size()));
          resp.set_sha256("not read");
          s.write(resp);
          return grpc::Status::OK;
        });
  }

  // The uploads the controller has finished with.
  std::vector<Upload> uploads() {
    station_.waitForCalls(kUpload, station_.callsTo(kUpload).size());
    std::lock_guard<std::mutex> l(mu_);
    return uploads_;
  }

  // From now on the controller ends each upload with status.
  void refuse(grpc::Status status) {
    std::lock_guard<std::mutex> l(mu_);
    refusal_ = std::move(status);
  }

  std::mutex mu_;
  std::vector<Upload> uploads_;
  grpc::Status refusal_ = grpc::Status::OK;
  // A cancelled upload may reach the controller after the client has given
  // up on it, so its handler can still run at the end of a test: the
  // station goes first, joining it, before the state it writes to.
  testkit::FakeStation station_;
};

TEST_F(AttachTest, FilesGoInChunksOfAQuarterMebibyte) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  } cases[] = {
      {0, {0}},
      {1, {1}},
      {kChunk, {kChunk}},
      {kChunk + 1, {kChunk, 1}},
      {2 * kChunk + 75712, {kChunk, kChunk, 75712}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    const std::string path = file("capture.bin", content);
    ok({"task", "attach", path, "--type", "application/x-capture"});
    const Upload u = uploads().back();
    EXPECT_EQ(u.sizes(), c.chunks);
    EXPECT_EQ(u.data(), content);
    EXPECT_FALSE(u.cancelled);
    EXPECT_EQ(u.chunks[0].name(), "capture.bin");
    EXPECT_EQ(u.chunks[0].media_type(), "application/x-capture");
    for (size_t i = 1; i < u.chunks.size(); ++i) {
      EXPECT_EQ(u.chunks[i].name(), "");
      EXPECT_EQ(u.chunks[i].media_type(), "");
    }
    ASSERT_EQ(sent().size(), 1u);
    const CollectedRecord rec = sent()[0];
    EXPECT_EQ(line(rec), "tavrik.task.attach INFO Attached capture.bin");
    EXPECT_EQ(rec.attr("tavrik.file.id"), "file-" + std::to_string(uploads().size()));
    EXPECT_EQ(rec.attr("tavrik.file.name"), "capture.bin");
    EXPECT_EQ(rec.attr("tavrik.file.size"), std::to_string(c.size));
    EXPECT_EQ(rec.attr("tavrik.file.media_type"), "application/x-capture");
  }
}

TEST_F(AttachTest, TheMediaTypeComesFromTheFlagTheNameOrTheContent) {
  struct Case {
    std::string file, content;
    Args flags;
    std::string stored, type;
  } cases[] = {
      {"data.bin", "\x01\x02", {"--name", "plot.png"}, "plot.png", "image/png"},
      {"scope.PNG", "text", {}, "scope.PNG", "image/png"},
      {"notes", "just words", {}, "notes", "text/plain; charset=utf-8"},
      {"blob", std::string("\x00\x01\x02", 3), {}, "blob", "application/octet-stream"},
      {"image", "\x89PNG\r\n\x1A\n....", {}, "image", "image/png"},
      {"report", "%PDF-1.7 ...", {}, "report", "application/pdf"},
      {"empty", "", {}, "empty", "text/plain; charset=utf-8"},
      {"x.json", "{}", {"--name", "logs.d/run"}, "logs.d/run", "text/plain; charset=utf-8"},
      {"y.txt", "\x01", {"--name", "a.b\\c"}, "a.b\\c", "application/octet-stream"},
      {"z.png", "", {"--type", "not a media type"}, "z.png", "not a media type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Args args = {"task", "attach", file(c.file, c.content)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ok(args);
    const Upload u = uploads().back();
    EXPECT_EQ(u.chunks[0].name(), c.stored);
    EXPECT_EQ(u.chunks[0].media_type(), c.type);
    EXPECT_EQ(u.data(), c.content);  // the bytes read for the type are sent too
  }
}

TEST_F(AttachTest, TheRecordBelongsToTheInnermostNodeRunOrTheRun) {
  const std::string path = file("log.txt", "ok\n");
  ok({"task", "attach", path});
  EXPECT_FALSE(sent()[0].has("tavrik.task.id"));
  ok({"task", "start", "Outer"});
  ok({"task", "start", "Inner"});
  const std::string inner = state().Open[1].ID;
  ok({"task", "attach", path});
  EXPECT_EQ(sent()[0].attr("tavrik.task.id"), inner);
  ok({"task", "attach", path, "--run"});
  EXPECT_FALSE(sent()[0].has("tavrik.task.id"));
  EXPECT_EQ(state().Open.size(), 2u);  // attaching opens and closes nothing

  // The run's token is the call's only credential: no task id, no sign-in.
  const auto calls = station_.callsTo(kUpload);
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.info.meta("x-tavrik-run-token"), "run-token-1");
    EXPECT_FALSE(call.info.hasMeta("x-tavrik-task-id"));
    EXPECT_FALSE(call.info.hasMeta("authorization"));
  }
}

TEST_F(AttachTest, FailuresRecordNothing) {
  ok({"task", "start", "Step"});
  const std::string before = fileText();
  const std::string missing = dir_.path() + "/missing.log";
  const std::string present = file("present.log", "x");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;  // "" unsets
    Args args;
    std::string err;
    size_t uploads;  // at most, begun on the controller, each one cancelled
  } cases[] = {
      {"a missing file, also outside a runbook",
       {{"TAVRIK_ENDPOINT", ""}},
       {"task", "attach", missing},
       "open " + missing + ": no such file or directory",
       0},
      {"outside a runbook",
       {{"TAVRIK_RUN_TOKEN", ""}},
       {"task", "attach", present},
       "attach runs only inside a runbook: TAVRIK_ENDPOINT and TAVRIK_RUN_TOKEN are not set",
       0},
      {"a token no metadata can carry",
       {{"TAVRIK_RUN_TOKEN", "secret\nvalue"}},
       {"task", "attach", present},
       "TAVRIK_RUN_TOKEN holds a line break, so it cannot be sent: check how the runner sets it",
       0},
      {"a file that cannot be read to its end: the upload is cancelled",
       {},
       {"task", "attach", dir_.path(), "--type", "text/plain"},
       "attach " + dir_.path().substr(dir_.path().rfind('/') + 1) + ": read " + dir_.path() +
           ": is a directory",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v.empty() ? std::nullopt : std::optional(v));
    const size_t from = uploads().size();
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrik: " + c.err + "\n");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(fileText(), before);
    const auto now = uploads();
    ASSERT_LE(now.size() - from, c.uploads);
    for (size_t i = from; i < now.size(); ++i) EXPECT_TRUE(now[i].cancelled);
  }

  // The controller refuses the file: its word, and nothing recorded.
  refuse(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "the run's storage is full"));
  auto r = run({"task", "attach", present});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tavrik: the run's storage is full\n");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(fileText(), before);
}

}  // namespace
}  // namespace tavrik::tasktest
