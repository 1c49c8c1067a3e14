#include "forwarder/record_preparer.hpp"

#include <chrono>

#include <fmt/format.h>

#include "forwarder/digest_line.hpp"

namespace velto {

RecordPreparer::RecordPreparer(DecodeErrorSpacing spacing, DeviceSettings settings)
    : spacing_(spacing),
      settings_(std::move(settings)),
      encoder_(settings_.Test == "0" ? JsonLayout::kCompact : JsonLayout::kIndented) {}

void RecordPreparer::prepare(std::string_view message, PreparedRecord& out) {
  out.line.clear();
  out.log.clear();
  out.body.clear();
  if (Status decoded = decoder_.decode(message); !decoded) {
    out.log = spacing_ == DecodeErrorSpacing::kWide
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
