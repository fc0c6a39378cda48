// libarchive, loaded when a command first reads or writes an archive rather
// than when the program starts: the library and what it links (libxml2,
// ICU, the compressors) would otherwise cost every command. The types and constants come from
// <archive.h> and <archive_entry.h>; the functions from here.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "common/pkg/errs/errs.h"

namespace archiveapi {

// The libarchive functions the program calls, named without "archive_".
struct Api {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_support_filter_bzip2) read_support_filter_bzip2;
  decltype(&::archive_read_support_filter_xz) read_support_filter_xz;
  decltype(&::archive_read_support_filter_zstd) read_support_filter_zstd;
  decltype(&::archive_read_open_filename) read_open_filename;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_read_data_skip) read_data_skip;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_hardlink) entry_hardlink;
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
