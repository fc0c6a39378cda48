// libarchive, loaded when a command first writes an archive rather than
// when the program starts: the library and the compressors it links
// (xml2, lzma, zstd, bz2, nettle) would otherwise cost every command.
// The types and constants come from <archive.h>; the functions from here.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "common/pkg/errs/errs.h"

namespace archiveapi {

// The libarchive functions the bundle writer calls, named without "archive_".
struct Api {
  decltype(&::archive_write_new) write_new;
  decltype(&::archive_write_free) write_free;
  decltype(&::archive_write_set_format_pax_restricted) write_set_format_pax_restricted;
  decltype(&::archive_write_add_filter_gzip) write_add_filter_gzip;
  decltype(&::archive_write_set_options) write_set_options;
  decltype(&::archive_write_set_bytes_in_last_block) write_set_bytes_in_last_block;
  decltype(&::archive_write_open) write_open;
  decltype(&::archive_write_header) write_header;
  decltype(&::archive_write_data) write_data;
  decltype(&::archive_write_close) write_close;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_new) entry_new;
  decltype(&::archive_entry_free) entry_free;
  decltype(&::archive_entry_update_pathname_utf8) entry_update_pathname_utf8;
  decltype(&::archive_entry_update_symlink_utf8) entry_update_symlink_utf8;
  decltype(&::archive_entry_set_filetype) entry_set_filetype;
  decltype(&::archive_entry_set_perm) entry_set_perm;
  decltype(&::archive_entry_set_size) entry_set_size;
  decltype(&::archive_entry_set_mtime) entry_set_mtime;
  decltype(&::archive_entry_set_uid) entry_set_uid;
  decltype(&::archive_entry_set_gid) entry_set_gid;
};

// The functions of libarchive, loaded on the first call, once per process
// and thread-safe. When the library or one of its functions cannot be
// found, a user error:
//   cannot load libarchive (<why>); install the libarchive13 package
errs::Result<const Api*> load();

// For tests: the file load() opens from now on ("": libarchive.so.13).
void setLibraryFile(std::string file);

}  // namespace archiveapi
