// uart tunnel: a Station's UART served on a local TCP port as an RFC 2217
// serial port, or with --raw as a plain byte stream. One client at a time,
// each over a UartService Stream of its own that holds the UART while the
// client is connected.
#pragma once

#include <string>
#include <vector>

#include "cli/internal/cmdutil/peripheral.h"
#include "cli/internal/rfc2217/rfc2217.h"
#include "cli/internal/uartcfg/uartcfg.h"
#include "common/pkg/errs/errs.h"
#include "tavrik/appliance/v1/uart.pb.h"

namespace tavrik {

class Env;

struct UartTunnelOptions {
  std::vector<std::string> args;
  std::string bind;
  bool raw = false;
  uartcfg::ConfigFlags config;  // the starting settings
  std::string dtr;
  bool dtrGiven = false;
  std::string rts;
  bool rtsGiven = false;
  PeripheralTarget target;
};

errs::Error runUartTunnel(const UartTunnelOptions& o, Env& env);

// The line state an RFC 2217 client is told of for a Station's settings;
// DTR and RTS off (they come from the modem lines).
rfc2217::State rfc2217State(const appliance::v1::UartConfig& config);

// An error frame that answers a Stream's open frame, as the status error of
// its code: busy ABORTED, an invalid configuration INVALID_ARGUMENT, an
// unsupported interface UNIMPLEMENTED, anything else INTERNAL. The message
// is the frame's, else the code's name.
errs::Error uartStreamStatus(const appliance::v1::Status& status);

}  // namespace tavrik
