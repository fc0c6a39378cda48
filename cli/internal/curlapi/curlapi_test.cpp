/*
 * Tests load() through test library files. An unloadable library yields the same user error on
 * every attempt, because the failure is kept. Eight threads loading at once all get one Api whose
 * functions come from the system libcurl.so.4.
 */
#include "cli/internal/curlapi/curlapi.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace curlapi {
namespace {

// The file load() opens, for one test.
class LibraryFile {
 public:
  explicit LibraryFile(const std::string& file) { setLibraryFile(file); }
  // The destructor restores the default file, so later tests load the system libcurl.
  ~LibraryFile() { setLibraryFile(""); }
};

TEST(CurlApi, UnloadableLibraryIsOneUserError) {
  struct Case {
    std::string file;
    std::string why;  // as the dynamic loader says it
  };
  const Case cases[] = {
      {"libcurl-missing.so.4",
       "libcurl-missing.so.4: cannot open shared object file: No such file or directory"},
      {OLD_LIBCURL, std::string(OLD_LIBCURL) + ": undefined symbol: curl_url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LibraryFile file(c.file);
    // The second attempt gets the kept failure, which must have the same text as the first.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto lib = load();
      ASSERT_FALSE(lib.ok());
      EXPECT_TRUE(lib.error().isUser());
      EXPECT_EQ(lib.error().text(),
                "cannot load libcurl (" + c.why + "); install the libcurl4 package");
    }
  }
}

TEST(CurlApi, LoadsTheSystemLibcurlOnce) {
  // A failed load of another file must not stop the default file from loading afterwards.
  LibraryFile file("libcurl-missing.so.4");  // a failure first leaves nothing behind
  ASSERT_FALSE(load().ok());
  setLibraryFile("");

  // The eight threads race on the first load of the default file, and every one must get the same
  // pointer.
  std::vector<const Api*> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&g] {
      auto lib = load();
      g = lib.ok() ? *lib : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr) << load().error().text();
  for (const Api* g : got) EXPECT_EQ(g, got[0]);

  const Api& lib = *got[0];
  Dl_info info{};
  // dladdr reports which loaded file contains url_get, showing it came from the system libcurl.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(lib.url_get), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libcurl.so.4"), std::string::npos) << info.dli_fname;
  EXPECT_STREQ(lib.easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace curlapi
