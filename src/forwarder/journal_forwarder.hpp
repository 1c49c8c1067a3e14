#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "device/device_settings.hpp"
#include "forwarder/journal.hpp"
#include "forwarder/queue_rule.hpp"
#include "http/json_poster.hpp"

namespace velto {

// What became of a record in one round of the record step.
enum class RecordOutcome {
  kFinished,    // delivered (any answer of the server), not to be uploaded, or undecodable
  kUnanswered,  // no answer in any attempt: keep the record and try it again later
};

// The record step: decodes a taken record, prints its digest line and, when uploads are on,
// posts its upload form to the journal endpoint.
class JournalForwarder {
 public:
  JournalForwarder(QueueRule variant, DeviceSettings settings);

  // Handles one record once; every outcome is printed, nothing is thrown.
  RecordOutcome forwardJournal(std::string_view message);

 private:
  // Up to three POSTs of body; the answer's status text, or nothing when none arrived.
  std::optional<std::string> postJournal(std::string_view body);

  QueueRule variant_;
  DeviceSettings settings_;
  ZulJournalDecoder decoder_;
  UploadEncoder encoder_;
  std::optional<JsonPoster> poster_;  // made at the first upload, kept for the process
  std::string line_;                  // the console text of a record, storage kept
};

// Appends the start of a digest line to out: "[cal_yn]utc, 000042,   3, ..., 845".
void appendDigestHead(std::string& out, const zulJournal& record, std::size_t messageLength);

}  // namespace velto
