/*
 * Checks the loader from both sides. A library file that does not exist must give exactly one user
 * error with the install hint. A tar.gz written with the directly linked libarchive must read back
 * through the loaded function pointers alone.
 */
#include "cli/internal/archiveapi/archiveapi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/process.h"

namespace archiveapi {
namespace {

// The file load() opens, for one test.
class LibraryFile {
 public:
  // Points load() at another file for one test; the destructor passes "" to restore the default
  // for the tests that follow.
  explicit LibraryFile(const std::string& file) { setLibraryFile(file); }
  ~LibraryFile() { setLibraryFile(""); }
};

TEST(ArchiveApi, MissingLibraryIsOneUserError) {
  LibraryFile file("libarchive-missing.so.13");
  auto lib = load();
  ASSERT_FALSE(lib.ok());
  // The failure is a user error rather than an internal one, so the tool reports it as something
  // the user can fix.
  EXPECT_TRUE(lib.error().isUser());
  // The reason in parentheses is the dynamic loader's own message for the missing file.
  EXPECT_EQ(lib.error().text(),
            "cannot load libarchive (libarchive-missing.so.13: cannot open shared object file: "
            "No such file or directory); install the libarchive13 package");
}

// Writes a gzip-compressed tar of one file with the library linked to the test.
void writeTarGz(const std::string& path, const std::string& name, const std::string& data) {
  // Writing goes through the linked functions, not the loaded table, so the read below tests only
  // the loaded pointers.
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                  archive_entry_free);
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
  ASSERT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK);
  ASSERT_EQ(archive_write_data(a.get(), data.data(), data.size()),
            static_cast<la_ssize_t>(data.size()));
  ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
}

TEST(ArchiveApi, TheLoadedLibraryReadsACompressedTar) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/one.tar.gz";
  writeTarGz(path, "manifest.json", "[]");

  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  const Api& lib = **loaded;
  // The loaded read_free is the deleter, so the reader is released by the same library that
  // created it.
  std::unique_ptr<archive, int (*)(archive*)> a(lib.read_new(), lib.read_free);
  lib.read_support_format_tar(a.get());
  lib.read_support_filter_gzip(a.get());
  // 1 << 16 is the read block size in bytes, 64 KiB.
  ASSERT_EQ(lib.read_open_filename(a.get(), path.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  ASSERT_EQ(lib.read_next_header(a.get(), &entry), ARCHIVE_OK);
  EXPECT_STREQ(lib.entry_pathname(entry), "manifest.json");
  EXPECT_EQ(lib.entry_filetype(entry), static_cast<unsigned>(AE_IFREG));
  // buf is zero-filled, so the two bytes read form a terminated C string for the comparison.
  char buf[16] = {};
  EXPECT_EQ(lib.read_data(a.get(), buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf), "[]");
  // The archive holds exactly one entry, so the next header is the end.
  EXPECT_EQ(lib.read_next_header(a.get(), &entry), ARCHIVE_EOF);
}

}  // namespace
}  // namespace archiveapi
