/*
 * Walks kJournalMembers once in each constructor, so that later decoding and encoding follow
 * prepared bindings between keys and record fields.
 */
#include "forwarder/journal.hpp"

#include <utility>

namespace velto {

ZulJournalDecoder::ZulJournalDecoder() {
  for (const JournalMember& member : kJournalMembers) {
    if (member.text != nullptr) {
      decoder_.field(std::string(member.key), record_.*member.text);
    } else {
      decoder_.field(std::string(member.key), record_.*member.number);
    }
  }
}

Status ZulJournalDecoder::decode(std::string_view message) {
  Status decoded = decoder_.decodeWhole(message);
  // Members read before the error was met must not remain in record_.
  if (!decoded) decoder_.clearFields();
  return decoded;
}

Result<zulJournal> decodeZulJournal(std::string_view message) {
  ZulJournalDecoder decoder;
  if (Status status = decoder.decode(message); !status) return status.error();
  // The decoder is local and ends here, so its record can be moved out instead of copied.
  return std::move(decoder.record());
}

UploadEncoder::UploadEncoder(JsonLayout layout) : writer_(layout, 2048) {
  for (const JournalMember& member : kJournalMembers) {
    // Keeping the address is sound because the table has static storage duration.
    if (member.upload == Upload::kCarried)
      carried_.push_back({ObjectWriter::Name(member.key), &member});
  }
}

std::string_view UploadEncoder::encode(const zulJournal& r) {
  for (const Carried& c : carried_) {
    if (c.member->text != nullptr) {
      writer_.add(c.name, r.*c.member->text);
    } else {
      writer_.add(c.name, r.*c.member->number);
    }
  }
  return writer_.finishInPlace();
}

}  // namespace velto
