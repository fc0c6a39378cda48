/*
 * Loads libarchive when it is first needed and fills an Api table with its function pointers. open
 * opens the shared object and resolves each symbol in turn, failing with one user error naming the
 * first problem. loader holds a single heap-allocated OnFirstUse built from the default file name
 * and open. load returns a pointer into it, and setLibraryFile changes the file for later loads.
 * Neither the loader nor the opened library is ever released, so the pointers handed out stay
 * valid until the process exits.
 */
#include "cli/internal/archiveapi/archiveapi.h"

#include <utility>

#include "cli/internal/dynlib/dynlib.h"

namespace archiveapi {

namespace {

// The library's shared-object name, looked up through the usual dynamic loader search path.
constexpr const char* kDefaultFile = "libarchive.so.13";

// Every load failure becomes one user error with the reason in parentheses; the missing-library
// test shows the exact text.
errs::Error loadError(const std::string& why) {
  return errs::User("cannot load libarchive (" + why + "); install the libarchive13 package");
}

errs::Result<Api> open(const std::string& file) {
  auto lib = dynlib::Library::open(file);
  if (!lib) return loadError(lib.error().text());
  // Value-initialised, so every function pointer starts out null.
  Api api{};
  std::string why;
  // The && chain stops at the first symbol that cannot be resolved, leaving that symbol's reason
  // in why; an Api is returned only when every entry was filled.
  bool ok =
      lib->resolve("archive_read_new", api.read_new, why) &&
      lib->resolve("archive_read_free", api.read_free, why) &&
      lib->resolve("archive_read_support_format_tar", api.read_support_format_tar, why) &&
      lib->resolve("archive_read_support_filter_gzip", api.read_support_filter_gzip, why) &&
      lib->resolve("archive_read_support_filter_bzip2", api.read_support_filter_bzip2, why) &&
      lib->resolve("archive_read_support_filter_xz", api.read_support_filter_xz, why) &&
      lib->resolve("archive_read_support_filter_zstd", api.read_support_filter_zstd, why) &&
      lib->resolve("archive_read_open_filename", api.read_open_filename, why) &&
      lib->resolve("archive_read_next_header", api.read_next_header, why) &&
      lib->resolve("archive_read_data", api.read_data, why) &&
      lib->resolve("archive_read_data_skip", api.read_data_skip, why) &&
      lib->resolve("archive_error_string", api.error_string, why) &&
      lib->resolve("archive_entry_pathname", api.entry_pathname, why) &&
      lib->resolve("archive_entry_filetype", api.entry_filetype, why) &&
      lib->resolve("archive_entry_size", api.entry_size, why) &&
      lib->resolve("archive_entry_symlink", api.entry_symlink, why) &&
      lib->resolve("archive_entry_hardlink", api.entry_hardlink, why) &&
      lib->resolve("archive_write_new", api.write_new, why) &&
      lib->resolve("archive_write_free", api.write_free, why) &&
      lib->resolve("archive_write_set_format_pax_restricted", api.write_set_format_pax_restricted,
                   why) &&
      lib->resolve("archive_write_add_filter_gzip", api.write_add_filter_gzip, why) &&
      lib->resolve("archive_write_set_options", api.write_set_options, why) &&
      lib->resolve("archive_write_set_bytes_in_last_block", api.write_set_bytes_in_last_block,
                   why) &&
      lib->resolve("archive_write_open", api.write_open, why) &&
      lib->resolve("archive_write_header", api.write_header, why) &&
      lib->resolve("archive_write_data", api.write_data, why) &&
      lib->resolve("archive_write_close", api.write_close, why) &&
      lib->resolve("archive_entry_new", api.entry_new, why) &&
      lib->resolve("archive_entry_free", api.entry_free, why) &&
      lib->resolve("archive_entry_update_pathname_utf8", api.entry_update_pathname_utf8, why) &&
      lib->resolve("archive_entry_update_symlink_utf8", api.entry_update_symlink_utf8, why) &&
      lib->resolve("archive_entry_set_filetype", api.entry_set_filetype, why) &&
      lib->resolve("archive_entry_set_perm", api.entry_set_perm, why) &&
      lib->resolve("archive_entry_set_size", api.entry_set_size, why) &&
      lib->resolve("archive_entry_set_mtime", api.entry_set_mtime, why) &&
      lib->resolve("archive_entry_set_uid", api.entry_set_uid, why) &&
      lib->resolve("archive_entry_set_gid", api.entry_set_gid, why);
  if (!ok) return loadError(why);
  // Kept for the rest of the process: callers hold pointers into it.
  lib->keep();
  // open cannot fail after keep(); from here the Api is only handed back.
  return api;
}

dynlib::OnFirstUse<Api>& loader() {
  // Created with new and never deleted, so no destructor runs at process exit while other code may
  // still hold Api pointers. Local static initialisation happens once, even when several threads
  // call it.
  static auto* l = new dynlib::OnFirstUse<Api>(kDefaultFile, open);  // callers keep Api pointers
  return *l;
}

}  // namespace

// The returned pointer refers into the loader's stored Api, which is never freed.
errs::Result<const Api*> load() { return loader().load(); }

// The tests pass "" here to go back to the default file name.
void setLibraryFile(std::string file) { loader().setFile(std::move(file)); }

}  // namespace archiveapi
