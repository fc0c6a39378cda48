// OpenSSL loaded when the program first calls one of its functions rather
// than when it starts: mapping and binding libssl and libcrypto costs more
// than the rest of a short command's start-up.
//
// On x86-64 the program links forwarding functions by OpenSSL's names (the
// target tavrik_openssl, made from the system's libraries) in place of the
// libraries. Each binds to the real function of the system's libssl on its
// first call; when that library cannot be loaded, the call prints one line
// and ends the process with status 1. Elsewhere tavrik_openssl is OpenSSL
// itself, as it is for the test programs.
#pragma once

#include <string>

#include "common/pkg/errs/errs.h"

namespace lazyssl {

// Loads libssl (and libcrypto with it) unless already loaded, for callers
// that can report a missing library before they reach OpenSSL.
errs::Error load();

// The function of that name and symbol version, loading the library first;
// on failure, prints one line and ends the process with status 1.
void* functionOrExit(const char* name, const char* version) noexcept;

// For tests: the file load() opens from now on ("": the system's libssl).
void setLibraryFile(std::string file);

}  // namespace lazyssl
