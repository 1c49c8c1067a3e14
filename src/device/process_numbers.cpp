/*
 * Holds one plain process-wide integer that carries the loader's result to the settings report.
 */
#include "device/process_numbers.hpp"

namespace velto {
namespace {
std::int32_t gTuneDepthNumber = 3;
}  // namespace

std::int32_t tuneDepthNumber() { return gTuneDepthNumber; }

void setTuneDepthNumber(std::int32_t number) { gTuneDepthNumber = number; }

}  // namespace velto
