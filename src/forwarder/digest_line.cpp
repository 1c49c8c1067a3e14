#include "forwarder/digest_line.hpp"

#include <charconv>
#include <cstdint>

#include "util/clock.hpp"
#include "util/duration.hpp"

namespace velto {
namespace {

// Right-aligns text in a field of width characters (code points; each invalid byte counts as
// one), never cutting it.
void appendPadded(std::string& out, std::string_view text, std::size_t width) {
  std::size_t characters = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  if (characters < width) out.append(width - characters, ' ');
  out.append(text);
}

// Appends value in decimal, zeros in front up to width digits.
void appendZeroPadded(std::string& out, std::uint64_t value, std::size_t width) {
  char digits[20];  // 18446744073709551615
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const auto length = static_cast<std::size_t>(end - digits);
  if (length < width) out.append(width - length, '0');
  out.append(digits, length);
}

}  // namespace

void appendDigestHead(std::string& line, const zulJournal& r, std::size_t messageLength) {
  line.append("[").append(r.CAL_YN).append("]").append(r.Utc).append(", ");
  appendZeroPadded(line, r.Seq, 6);
  line.append(", ");
  appendPadded(line, r.VeltoCount, 3);
  line.append(", ").append(r.VeltoCheck).append(", ");
  line.append(r.Latitude)
      .append(", ")
      .append(r.Longitude)
      .append(", ")
      .append(r.PosStatus)
      .append(", ");
  appendPadded(line, r.Distance, 11);
  line.append("m, ");
  appendPadded(line, r.Speed, 11);
  line.append("km, ");
  appendPadded(line, r.VeltoData, 4);
  line.append(", ").append(r.VeltoCalc).append(", ");
  appendZeroPadded(line, messageLength, 3);
}

void appendDigestEnd(std::string& out, std::string_view answer, std::chrono::nanoseconds elapsed) {
  out.append(", ").append(answer).append(", ").append(timeOfDayStamp(wallClockNow()));
  out.append(", ").append(formatDuration(elapsed));
  out += '\n';
}

}  // namespace velto
