#include "cli/internal/archiveapi/archiveapi.h"

#include <gtest/gtest.h>

namespace archiveapi {
namespace {

TEST(Load, TheSystemLibraryThenAMissingOne) {
  auto api = load();
  ASSERT_TRUE(api.ok()) << api.error().text();
  EXPECT_NE((*api)->write_new, nullptr);

  setLibraryFile("/nonexistent/libarchive.so.13");
  auto missing = load();
  setLibraryFile("");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().isUser());
  EXPECT_EQ(missing.error().text().rfind("cannot load libarchive (", 0), 0u);
  EXPECT_NE(missing.error().text().find("); install the libarchive13 package"), std::string::npos);
  EXPECT_TRUE(load().ok());
}

}  // namespace
}  // namespace archiveapi
