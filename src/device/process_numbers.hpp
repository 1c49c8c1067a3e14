#pragma once

#include <cstdint>

namespace velto {

// The GPS tune-depth number, set once by the settings loader and shown by the report.
// Starts at 3.
std::int32_t tuneDepthNumber();
void setTuneDepthNumber(std::int32_t number);

}  // namespace velto
