// Reading a secret from standard input: typed at a terminal it is not
// echoed, and Ctrl+C ends the reading with the terminal as it was.
#pragma once

#include <cstddef>
#include <string>

#include "common/pkg/errs/errs.h"

namespace tavrik {

class Env;

// Standard input to its end, at most limit bytes of it (past it, the error
// of boundedread, "longer than <limit>"). When it is a terminal this
// process reads itself, note goes to the error output first, the typing is
// not echoed, and an interrupt ends the reading with the error
// "interrupted"; the terminal's settings come back on every way out.
// Buffers that held the input are wiped.
errs::Result<std::string> readHiddenToEnd(Env& env, const std::string& note, size_t limit);

}  // namespace tavrik
