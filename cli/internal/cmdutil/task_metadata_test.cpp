/*
 * Drives withTaskMetadata through a state file that the test writes. SetUp makes a fresh temporary
 * directory, points TAVRIK_TASK_STATE at task.json inside it and saves any earlier value; TearDown
 * restores that value and deletes the directory. The one table test covers a missing, empty,
 * unparseable or idle file, nested open runs, and limits on id length and content. It checks both
 * the resulting metadata and the single warning line.
 */
#include "cli/internal/cmdutil/task_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace tavrik {
namespace {

namespace fs = std::filesystem;
using Metadata = callctx::Metadata;

class TaskMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "taskmeta-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so afterwards tmpl holds the name of the created
    // directory.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "task.json").string();
    if (const char* old = getenv("TAVRIK_TASK_STATE")) saved_ = old;
    setenv("TAVRIK_TASK_STATE", path_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("TAVRIK_TASK_STATE", saved_->c_str(), 1);
    } else {
      unsetenv("TAVRIK_TASK_STATE");
    }
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string path_;
  std::optional<std::string> saved_;
};

TEST_F(TaskMetadataTest, TagsWithInnermostOpenNodeRun) {
  const std::string node = R"(,"key":"k","name":"n","started_at":"2024-05-01T10:00:00Z"})";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    Metadata want;
    std::string warning;
  };
  const Metadata base = {{"authorization", "Bearer t"}};
  // An id as long as a call may carry, and ones past it (a 20 KB id takes
  // the call's metadata over the server's limit).
  const std::string longest(256, 'a');
  // Wraps an id in the smallest state with one open node, for the length cases.
  auto openID = [&](const std::string& id) { return R"({"open":[{"id":")" + id + "\"}]}"; };
  const Case cases[] = {
      {"no file", std::nullopt, base, ""},
      {"empty file", "", base, ""},
      {"nothing open", R"({"emitter_id":"e","count":3})", base, ""},
      {"two open, the innermost sent",
       R"({"emitter_id":"","count":0,"open":[{"id":"outer")" + node + R"(,{"id":"inner")" + node +
           "]}",
       {{"authorization", "Bearer t"}, {"x-tavrik-task-id", "inner"}},
       ""},
      {"innermost without id", R"({"open":[{"id":"outer"},{"id":""}]})", base, ""},
      {"an id no header can carry", R"({"open":[{"id":"in\nner"}]})", base,
       "warning: the open task's ID holds a line break; this call is sent without it"},
      {"an id of 256 bytes",
       openID(longest),
       {{"authorization", "Bearer t"}, {"x-tavrik-task-id", longest}},
       ""},
      {"an id of 257 bytes", openID(longest + "a"), base,
       "warning: the open task's ID is 257 bytes long, over the limit of 256; this call is sent "
       "without it"},
      {"an id of 20 KB", openID(std::string(20480, 'b')), base,
       "warning: the open task's ID is 20480 bytes long, over the limit of 256; this call is sent "
       "without it"},
      {"not json", "not-json", base,
       "warning: could not read the open task; this call is sent without its task ID: "
       "taskstate: parse " +
           path_ + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed before each case so that "no file" really has none; removing a missing
    // file is not an error.
    fs::remove(path_);
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before withTaskMetadata reads it; binary mode keeps the bytes unchanged.
    if (c.file) std::ofstream(path_, std::ios::binary) << *c.file;
    std::ostringstream err;
    callctx::Context ctx = callctx::Context().withMetadata("authorization", "Bearer t");
    callctx::Context got = withTaskMetadata(ctx, err);
    EXPECT_EQ(got.metadata(), c.want);
    if (c.warning.empty()) {
      EXPECT_EQ(err.str(), "");
    } else {
      std::string text = err.str();
      // Only the start is compared, because the parse error carries the parser's own detail after
      // the path.
      EXPECT_THAT(text, ::testing::StartsWith(c.warning));
      EXPECT_THAT(text, ::testing::EndsWith("\n"));
      // Exactly one newline: each skipped case writes a single warning line.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    }
  }
}

}  // namespace
}  // namespace tavrik
