#pragma once

#include <chrono>

namespace velto {

// How a connection whose packets vanish (a dead cell, a NAT box that forgot the mapping; no
// reset ever arrives) is found without cutting off a peer that is merely slow to answer.
struct TcpLiveness {
  // Data sent and not acknowledged for this long ends the connection (TCP_USER_TIMEOUT). A
  // slow server's TCP still acknowledges the request, so only a dead path trips it.
  std::chrono::milliseconds unacknowledged;
  // An idle connection sends keep-alive probes after this long, which also keeps a NAT
  // mapping alive; zero for none.
  std::chrono::seconds keepAliveIdle;
  // The gap between keep-alive probes once they start.
  std::chrono::seconds keepAliveInterval;
};

}  // namespace velto
