#pragma once

#include <chrono>
#include <optional>

namespace velto {

// How long a transfer may wait, so that a stalled server cannot hold the device for ever. The
// programs choose the numbers for what they fetch.
struct TransferLimits {
  std::chrono::milliseconds connect;  // connecting gives up after this long
  std::chrono::seconds stall;         // a transfer that receives nothing for this long fails
  std::optional<std::chrono::milliseconds> whole;  // connecting, head and body; nothing: none
};

}  // namespace velto
