#include "forwarder/journal_forwarder.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>

#include "device/console.hpp"
#include "forwarder/journal.hpp"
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

JournalForwarder::JournalForwarder(QueueRule variant, DeviceSettings settings)
    : variant_(variant),
      settings_(std::move(settings)),
      encoder_(settings_.Test == "0" ? JsonLayout::kCompact : JsonLayout::kIndented) {}

void JournalForwarder::prepare(std::string_view message, PreparedRecord& out) {
  out.line.clear();
  out.log.clear();
  out.body.clear();
  if (Status decoded = decoder_.decode(message); !decoded) {
    // Log readers tell the two builds apart by this one line's spacing.
    out.log = variant_ == QueueRule::kCurrent
                  ? fmt::format("ERR!  UNMARSHAL   ERROR : {}\n", decoded.error().message)
                  : fmt::format("ERR! UNMARSHAL   ERROR : {}\n", decoded.error().message);
    // No retry can make it decodable: kept, it would hold up the queue for good.
    out.kind = PreparedRecord::Kind::kUndecodable;
    return;
  }
  zulJournal& record = decoder_.record();
  // A record made under another boot of the device is marked for the server.
  if (record.BootID != settings_.BootID) record.CAL_YN.assign(1, '9');
  appendDigestHead(out.line, record, message.size());

  // With uploads on, the probe at start is no verdict: the post finds out, and a record without
  // an answer is kept. With them off, the line ends after the head without connectivity at
  // start, and with NOSEND otherwise.
  if (settings_.Mqtthttp == "1") {
    out.body.assign(encoder_.encode(record));
    out.kind = PreparedRecord::Kind::kToPost;
    return;
  }
  out.kind = PreparedRecord::Kind::kFinished;
  if (settings_.ConnectFlag != "1") {
    out.line += '\n';
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  appendDigestEnd(out.line, "NOSEND",
                  std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start));
}

}  // namespace velto
