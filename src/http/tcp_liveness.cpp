#include "http/tcp_liveness.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "http/curl_easy.hpp"

namespace velto {
namespace {

int onSocket(void* liveness, curl_socket_t socket, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const auto* wanted = static_cast<const TcpLiveness*>(liveness);
  const auto milliseconds = static_cast<unsigned int>(wanted->unacknowledged.count());
  // A socket that is not TCP (a proxy's Unix socket) refuses the option; it has no such path.
  (void)setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
  return CURL_SOCKOPT_OK;
}

}  // namespace

Status applyTcpLiveness(CURL* handle, const TcpLiveness& liveness) {
  const bool keepAlive = liveness.keepAliveIdle.count() > 0;
  for (const CURLcode code : {
           curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, onSocket),
           curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &liveness),
           curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, keepAlive ? 1L : 0L),
           curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE,
                            static_cast<long>(keepAlive ? liveness.keepAliveIdle.count() : 60)),
           curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL,
                            static_cast<long>(keepAlive ? liveness.keepAliveInterval.count() : 60)),
       }) {
    if (code != CURLE_OK) return curlError(code).context("setting the connection's liveness");
  }
  return {};
}

}  // namespace velto
