#pragma once

namespace velto {

// Which Redis list a forwarder build drains: the current queue or the complementary one.
enum class QueueRule { Current, Complementary };

}  // namespace velto
