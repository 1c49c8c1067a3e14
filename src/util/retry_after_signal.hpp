#pragma once

#include <cerrno>

namespace velto {

// Makes a system call again for as long as a signal interrupts it (it fails with EINTR):
// returns its first result that is no such failure, with errno as that call left it.
template <class Call>
auto retryAfterSignal(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace velto
