// Where `wifi connect` takes the network's pre-shared key from, and how its
// failures are kept from showing it. The key is never printed, logged or
// stored.
#pragma once

#include <string>

#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

// The key flags as the command line gave them.
struct PskFlags {
  std::string psk;      // the key as typed, or "-" for standard input
  std::string pskFile;  // a file whose first line is the key
};

// The key to send ("" for an open network): --psk as typed, with a warning
// when it was typed at a terminal (the process list and the shell's history
// show it); for "-" one line of standard input, asked for without echo at
// a terminal; or the first line of --psk-file. An empty key read from
// standard input or a file, a line longer than 1 KiB, and a key with control
// characters or bytes that are not UTF-8, are refused without showing it.
errs::Result<std::string> readPsk(const PskFlags& flags, const std::string& ssid, Env& env);

// err, or when its text shows key, the same failure with every occurrence
// of key replaced by "[key]".
errs::Error withoutKey(const errs::Error& err, const std::string& key);

}  // namespace tavrik
