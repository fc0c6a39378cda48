// This program links tavrik_openssl as the program does: on x86-64 the
// stubs in place of OpenSSL.
#include "cli/internal/lazyssl/lazyssl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace lazyssl {
namespace {

// Two lowercase hex digits per byte, high half first.
std::string hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// The file load() opens, for one test.
class LibraryFile {
 public:
  // Sets the file for the test's scope. The destructor restores "" so that later tests load the
  // system's libssl again.
  explicit LibraryFile(const std::string& file) { setLibraryFile(file); }
  ~LibraryFile() { setLibraryFile(""); }
};

// Where calls go through the forwarding stubs, the derived key and the formatted text are compared
// to exact expected values. Any argument lost or changed on the way shows as a mismatch.
TEST(Stubs, ArgumentsReachTheFunctionOnItsFirstCall) {
  // Eight arguments: two of them on the stack.
  unsigned char key[32];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("password", 8, reinterpret_cast<const unsigned char*>("salt"), 4, 1,
                              EVP_sha256(), sizeof key, key),
            1);
  EXPECT_EQ(hex(key, sizeof key),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");

  // Variadic, with floating-point arguments in vector registers.
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_NE(bio, nullptr);
  ASSERT_GT(BIO_printf(bio, "%s %d %.2f %.1f %ld", "x", 7, 1.5, -2.5, 1234567890123L), 0);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  EXPECT_EQ(std::string(data, static_cast<size_t>(n)), "x 7 1.50 -2.5 1234567890123");
  BIO_free(bio);
}

TEST(Stubs, FirstCallsFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  // The latch holds all eight threads until each has arrived, so their first OpenSSL calls start
  // together and race to load and bind the library.
  std::latch start(kThreads);
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      unsigned char md[SHA512_DIGEST_LENGTH];
      // Even threads use the one-shot SHA512 and odd ones EVP_Digest, so both paths bind at once.
      // Every thread must still get the same digest.
      if (i % 2 == 0) {
        SHA512(reinterpret_cast<const unsigned char*>("abc"), 3, md);
      } else {
        unsigned int len = 0;
        EVP_Digest("abc", 3, md, &len, EVP_sha512(), nullptr);
      }
      // Each thread writes only its own slot, which is read only after join.
      got[i] = hex(md, sizeof md);
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& g : got) {
    EXPECT_EQ(g,
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  }
}

TEST(Load, UnloadableLibraryIsOneUserError) {
  {
    LibraryFile file("libssl-missing.so.3");
    errs::Error err = load();
    ASSERT_FALSE(err.ok());
    // A missing library is a user error whose text carries the dynamic loader's own reason.
    EXPECT_TRUE(err.isUser());
    EXPECT_EQ(err.text(),
              "cannot load OpenSSL (libssl-missing.so.3: cannot open shared object file: No such "
              "file or directory); install the libssl3 package");
  }
  // With the file restored by LibraryFile's destructor, the next load must succeed, so a failed
  // load does not stay the result.
  EXPECT_TRUE(load().ok()) << load().text();
}

TEST(Stubs, EachBeginsWithTheIndirectBranchLandingMarker) {
  if (!LAZYSSL_FORWARDING) GTEST_SKIP() << "OpenSSL is linked directly";
  // Where indirect-branch tracking is enforced, a call through a pointer
  // (OpenSSL calls X509_free passed to sk_X509_pop_free) must land on
  // endbr64.
  const unsigned char kEndbr64[] = {0xf3, 0x0f, 0x1e, 0xfa};
  const void* stubs[] = {reinterpret_cast<const void*>(&OpenSSL_version_num),
                         reinterpret_cast<const void*>(&BIO_printf),
                         reinterpret_cast<const void*>(&EVP_sha256)};
  for (const void* stub : stubs) {
    // Compares the first four bytes of each stub's code with the marker.
    EXPECT_EQ(std::memcmp(stub, kEndbr64, sizeof kEndbr64), 0);
  }
}

TEST(StubsDeathTest, UnloadableLibraryEndsTheProcessWithOneLine) {
  if (!LAZYSSL_FORWARDING) GTEST_SKIP() << "OpenSSL is linked directly";
  // The "threadsafe" style re-executes the test binary for the child. The child then starts with
  // no library loaded and no stub bound, even where earlier tests in this process bound them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string file;
    std::string why;  // as the dynamic loader says it
  };
  // NOT_OPENSSL loads, so its failure comes at binding: the loader names the missing symbol and
  // its version.
  const Case cases[] = {
      {"libssl-missing.so.3",
       "libssl-missing.so.3: cannot open shared object file: No such file or directory"},
      {NOT_OPENSSL,
       std::string(NOT_OPENSSL) + ": undefined symbol: OpenSSL_version_num, version OPENSSL_3.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    LibraryFile file(c.file);
    // Checks both the exit status of 1 and that standard error holds exactly the one line.
    EXPECT_EXIT((void)OpenSSL_version_num(), ::testing::ExitedWithCode(1),
                ::testing::StrEq("tavrik: cannot load OpenSSL (" + c.why +
                                 "); install the libssl3 package\n"));
  }
}

}  // namespace
}  // namespace lazyssl
