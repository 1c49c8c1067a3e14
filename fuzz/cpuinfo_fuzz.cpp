// The cpuinfo text: the hardware serial number and the board detection, each against a model
// of the rule its header states.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/console.hpp"
#include "device/device_settings.hpp"
#include "device/probes.hpp"
#include "device/soc_find.hpp"
#include "fuzz_support.hpp"

namespace velto {
namespace {

constexpr std::size_t kMaxLineLength = 64 * 1024;  // the board detection's longest line

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The n-th field (from 0) of a line cut at runs of white space, or nothing.
std::string_view field(std::string_view line, std::size_t n) {
  std::size_t position = 0;
  for (std::size_t index = 0;; ++index) {
    while (position < line.size() && isWhite(line[position])) ++position;
    if (position == line.size()) return {};
    const std::size_t start = position;
    while (position < line.size() && !isWhite(line[position])) ++position;
    if (index == n) return line.substr(start, position - start);
  }
}

// The serial number: the third field of the first "Serial" line that has three.
std::string expectedSerial(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with("Serial") && !field(line, 2).empty()) return std::string(field(line, 2));
  }
  return {};
}

// The board code: from the first "Hardware" line with a ":", the name between its first and
// second ":"; "01" when it names a Broadcom SoC, "02" a sun8i one. Nothing when a line that
// must be read is too long.
struct ExpectedBoard {
  std::string code;
  bool lineTooLong = false;
};

ExpectedBoard expectedBoard(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() + (end == std::string_view::npos ? 0 : 1) > kMaxLineLength) return {{}, true};
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("Hardware")) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view rest = line.substr(colon + 1);
    const std::string_view name = rest.substr(0, rest.find(':'));
    if (name.find("BCM") != std::string_view::npos) return {"01"};
    if (name.find("sun8i") != std::string_view::npos) return {"02"};
    return {};
  }
  return {};
}

}  // namespace
}  // namespace velto

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velto::setLogThreshold(0);  // the board detection logs what it finds
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  static const FuzzScratch scratch;
  const std::string_view text = asText(data, size);

  const Result<std::string> serial = hardwareSerialFrom(text);
  const std::string expected = expectedSerial(text);
  require(serial.ok() == !expected.empty(), "a serial number is found when a line has one");
  if (serial) require(serial.value() == expected, "the serial number is the line's third field");

  DeviceSettings settings;
  settings.Url01 = "url-01";
  settings.Url02 = "url-02";
  const SocInfo board = socFindIn(scratch.write("cpuinfo", text), settings);
  const ExpectedBoard want = expectedBoard(text);
  require(!board.Err.ok() == want.lineTooLong, "only an over-long line fails the read");
  require(board.BoardCode == want.code, "the board code follows the SoC name");
  require(board.BoardUrl == (board.BoardCode == "01"   ? "url-01"
                             : board.BoardCode == "02" ? "url-02"
                                                       : ""),
          "the board's URL is its code's");
  return 0;
}
