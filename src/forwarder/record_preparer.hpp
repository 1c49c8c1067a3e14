#pragma once

#include <string>
#include <string_view>

#include "device/device_settings.hpp"
#include "forwarder/journal.hpp"

namespace velto {

// What the preparer made of one record taken from the queue.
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

// The spacing of the decode-error line, by which log readers tell the two builds apart.
enum class DecodeErrorSpacing {
  kWide,    // "ERR!  UNMARSHAL   ERROR : ..."
  kNarrow,  // "ERR! UNMARSHAL   ERROR : ..."
};

// Decodes a taken record and writes its digest line and, when uploads are on, its upload
// body. Posting is the stream's (forwarder/journal_stream.hpp).
class RecordPreparer {
 public:
  RecordPreparer(DecodeErrorSpacing spacing, DeviceSettings settings);

  // Prepares one record into out (whose storage is reused); nothing is printed or thrown.
  void prepare(std::string_view message, PreparedRecord& out);

 private:
  DecodeErrorSpacing spacing_;
  DeviceSettings settings_;
  ZulJournalDecoder decoder_;
  UploadEncoder encoder_;
};

}  // namespace velto
