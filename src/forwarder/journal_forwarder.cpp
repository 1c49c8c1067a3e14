#include "forwarder/journal_forwarder.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <thread>

#include "build_config.hpp"
#include "device/console.hpp"
#include "forwarder/journal.hpp"
#include "util/clock.hpp"
#include "util/duration.hpp"

namespace velto {
namespace {

constexpr int kPostAttempts = 3;
// The forwarder waits for each answer before the next record; a server that receives the
// record and then says nothing for a minute has stalled.
constexpr TransferLimits kJournalLimits{std::chrono::seconds(30), std::chrono::seconds(60),
                                        std::chrono::milliseconds(0)};
constexpr auto kRetryPause = std::chrono::milliseconds(100);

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

std::string journalUrl() {
  return fmt::format("https://{}/BYVZULRequestJournal.json", build::kJournalHost);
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

JournalForwarder::JournalForwarder(QueueRule variant, DeviceSettings settings)
    : variant_(variant),
      settings_(std::move(settings)),
      encoder_(settings_.Test == "0" ? JsonLayout::kCompact : JsonLayout::kIndented) {
  line_.reserve(256);
}

RecordOutcome JournalForwarder::forwardJournal(std::string_view message) {
  if (Status decoded = decoder_.decode(message); !decoded) {
    // The two builds have always differed in this one line's spacing; log readers rely on it.
    if (variant_ == QueueRule::kCurrent) {
      logPrintf(1, "ERR!  UNMARSHAL   ERROR : {}\n", decoded.error().message);
    } else {
      logPrintf(1, "ERR! UNMARSHAL   ERROR : {}\n", decoded.error().message);
    }
    // No retry can make it decodable: kept, it would hold up the queue for good.
    return RecordOutcome::kFinished;
  }
  zulJournal& record = decoder_.record();
  // A record made under another boot of the device is marked for the server.
  if (record.BootID != settings_.BootID) record.CAL_YN.assign(1, '9');

  // The head is written before the post, so that a post that hangs shows which record it holds.
  line_.clear();
  appendDigestHead(line_, record, message.size());
  printOut(line_);
  const std::string_view body = encoder_.encode(record);

  const bool uploads = settings_.Mqtthttp == "1";
  // Without connectivity at start and with uploads off, the line has always ended here. With
  // uploads on, the probe at start is no verdict: the post finds out, and a record without an
  // answer is kept.
  if (!uploads && settings_.ConnectFlag != "1") {
    printOut("\n");
    return RecordOutcome::kFinished;
  }
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> answer;
  if (uploads) answer = postJournal(body);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  line_.assign(", ");
  // With no answer in three attempts the line says so, rather than repeating an older status.
  line_.append(!uploads ? "NOSEND" : answer ? *answer : "NORESPONSE");
  line_.append(", ").append(timeOfDayStamp(wallClockNow())).append(", ");
  line_.append(formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  line_ += '\n';
  printOut(line_);
  return uploads && !answer ? RecordOutcome::kUnanswered : RecordOutcome::kFinished;
}

std::optional<std::string> JournalForwarder::postJournal(std::string_view body) {
  for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
    if (!poster_) {
      if (Result<JsonPoster> made = JsonPoster::create(journalUrl(), kJournalLimits); made)
        poster_.emplace(std::move(made.value()));
    }
    if (poster_) {
      if (Result<std::string> answer = poster_->post(body); answer)
        return std::move(answer).value();
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  return std::nullopt;
}

}  // namespace velto
