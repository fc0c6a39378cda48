/*
 * Decodes a Telnet byte stream piece by piece. feed walks the bytes through a state machine whose
 * step, pending verb and partial subnegotiation stay in the reader between calls, so a command cut
 * across two feeds resumes where it stopped. Plain data is found in bulk with memchr and command
 * bytes are taken one at a time. Each finding reaches the sink in stream order, with pending data
 * sent first.
 */
#include "cli/internal/rfc2217/telnet.h"

#include <cstring>

namespace rfc2217 {

errs::Error TelnetReader::feed(std::string_view bytes, Sink& sink) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  // Decoded data collects in data_ and goes out in one piece before each
  // command and at the end of the bytes.
  auto emit = [&] {
    if (data_.empty()) return;
    sink.data(data_);
    data_.clear();
  };
  while (p < end) {
    if (step_ == Step::Data) {
      const auto* iac = static_cast<const char*>(std::memchr(p, kIAC, end - p));
      data_.append(p, (iac != nullptr ? iac : end) - p);
      if (iac == nullptr) break;
      p = iac + 1;
      // An IAC that ends this feed leaves step_ at Command, and the Command case then takes a
      // second IAC from the next feed as one data byte.
      if (p < end && static_cast<uint8_t>(*p) == kIAC) {
        // An escaped 0xFF stays in the run.
        data_.push_back('\xff');
        ++p;
      } else {
        step_ = Step::Command;
      }
      continue;
    }
    const auto b = static_cast<uint8_t>(*p++);
    switch (step_) {
      case Step::Data:
        break;
      case Step::Command:
        if (b == kSB) {
          sub_.clear();
          subTooLong_ = false;
          step_ = Step::Sub;
        } else if (b >= kWILL && b <= kDONT) {
          verb_ = b;
          step_ = Step::Option;
        } else if (b == kIAC) {
          data_.push_back('\xff');
          step_ = Step::Data;
        } else {
          // NOP, GA, a stray SE, ...
          step_ = Step::Data;
        }
        break;
      case Step::Option:
        step_ = Step::Data;
        emit();
        if (errs::Error err = sink.negotiation(verb_, b)) return err;
        break;
      case Step::Sub:
      case Step::SubCommand:
        if (step_ == Step::Sub && b == kIAC) {
          step_ = Step::SubCommand;
          break;
        }
        if (step_ == Step::SubCommand && b == kSE) {
          step_ = Step::Data;
          if (subTooLong_) break;
          emit();
          if (errs::Error err = sink.subnegotiation(sub_)) return err;
          break;
        }
        // IAC followed by anything but SE or IAC abandons the body and consumes that byte; IAC IAC
        // falls through below and is stored as one 0xFF.
        if (step_ == Step::SubCommand && b != kIAC) {
          // A broken sequence: the subnegotiation is dropped.
          step_ = Step::Data;
          break;
        }
        step_ = Step::Sub;
        // Past the cap, bytes are still read up to IAC SE so the reader stays in step with the
        // stream, but the flag drops the whole body there.
        if (sub_.size() < kMaxSubnegotiation) {
          sub_.push_back(static_cast<char>(b));
        } else {
          subTooLong_ = true;
        }
        break;
    }
  }
  emit();
  return {};
}

}  // namespace rfc2217
