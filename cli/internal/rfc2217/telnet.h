// The Telnet side of a client's byte stream (RFC 854/855): a state machine
// that splits it into data, option negotiations and subnegotiations, and
// keeps its state from one read to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/pkg/errs/errs.h"

namespace rfc2217 {

// Telnet command bytes.
inline constexpr uint8_t kIAC = 255;
inline constexpr uint8_t kDONT = 254;
inline constexpr uint8_t kDO = 253;
inline constexpr uint8_t kWONT = 252;
inline constexpr uint8_t kWILL = 251;
inline constexpr uint8_t kSB = 250;
inline constexpr uint8_t kSE = 240;

// Options.
inline constexpr uint8_t kBinary = 0;
inline constexpr uint8_t kSuppressGoAhead = 3;
inline constexpr uint8_t kComPort = 44;

// The longest subnegotiation collected; the rest of a longer one is read
// and dropped, and so is the whole of it. The longest any COM-PORT-OPTION
// request needs is six bytes; a client's signature text is short.
inline constexpr size_t kMaxSubnegotiation = 1024;

class TelnetReader {
 public:
  // What the reader finds, in the order it finds it.
  class Sink {
   public:
    virtual ~Sink() = default;
    // Data bytes in order, an IAC IAC pair as one 0xFF: what came since
    // the last command, before the next one and at the end of each feed.
    virtual void data(std::string_view bytes) = 0;
    // WILL, WONT, DO or DONT (the verb byte) for an option.
    virtual errs::Error negotiation(uint8_t verb, uint8_t option) = 0;
    // The bytes between IAC SB and IAC SE, each IAC IAC as one 0xFF.
    virtual errs::Error subnegotiation(std::string_view body) = 0;
  };

  TelnetReader() { sub_.reserve(32); }

  // Takes the next bytes of the stream; the first error of the sink ends it
  // (the bytes after the one that caused it are not read).
  errs::Error feed(std::string_view bytes, Sink& sink);

 private:
  enum class Step { Data, Command, Option, Sub, SubCommand };
  Step step_ = Step::Data;
  uint8_t verb_ = 0;
  std::string data_;
  std::string sub_;
  bool subTooLong_ = false;
};

}  // namespace rfc2217
