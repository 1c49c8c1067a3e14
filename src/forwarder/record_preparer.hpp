#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "device/device_settings.hpp"
#include "forwarder/journal.hpp"
#include "forwarder/queue_rule.hpp"

namespace velto {

// What the record step made of one record taken from the queue.
struct PreparedRecord {
  enum class Kind {
    kUndecodable,  // log holds the decode-error message; nothing is printed or posted
    kFinished,     // line holds the whole digest line: no upload is made
    kToPost,       // line holds the digest line's head, body the upload body
  };
  Kind kind = Kind::kFinished;
  std::string line;
  std::string log;
  std::string body;
};

// The record step: decodes a taken record, writes its digest line and, when uploads are on,
// its upload body. Posting is the stream's (forwarder/journal_stream.hpp).
class JournalForwarder {
 public:
  JournalForwarder(QueueRule variant, DeviceSettings settings);

  // Prepares one record into out (whose storage is reused); nothing is printed or thrown.
  void prepare(std::string_view message, PreparedRecord& out);

 private:
  QueueRule variant_;
  DeviceSettings settings_;
  ZulJournalDecoder decoder_;
  UploadEncoder encoder_;
};

// Appends the end of a digest line: ", <answer>, hh:mm:ss.ffff, <elapsed>\n", the time of day
// being now.
void appendDigestEnd(std::string& out, std::string_view answer, std::chrono::nanoseconds elapsed);

// Appends the start of a digest line to out: "[cal_yn]utc, 000042,   3, ..., 845".
void appendDigestHead(std::string& out, const zulJournal& record, std::size_t messageLength);

}  // namespace velto
