#pragma once

#include <string_view>

#include "util/error.hpp"

namespace velto {

// The error of a failed OpenSSL call: "<step>: <reason>", with the reason OpenSSL queued last
// (the most precise one), or the step alone when it queued none. Empties OpenSSL's error queue,
// so that a later failure does not show this one's reason.
Error openSslError(std::string_view step);

}  // namespace velto
