#include "download/content_digest.hpp"

#include "digest/file_hash.hpp"

namespace velto {

ContentDigest::ContentDigest() { restart(); }

void ContentDigest::restart() {
  outcome_ = {};
  covered_ = 0;
  if (stream_) {
    keep(stream_->restart());
    return;
  }
  Result<Sha256Stream> made = Sha256Stream::create();
  if (!made) {
    outcome_ = made.error();
    return;
  }
  stream_.emplace(std::move(made).value());
}

void ContentDigest::addKeptPart(const std::string& path, std::uint64_t length) {
  if (outcome_ && stream_) keep(hashFilePart(path, length, *stream_));
  covered_ += length;
}

void ContentDigest::add(std::string_view bytes) {
  if (outcome_ && stream_) keep(stream_->update(bytes));
  covered_ += bytes.size();
}

Result<std::string> ContentDigest::finish() {
  if (!outcome_) return outcome_.error();
  // A good outcome_ implies that stream_ is set, because restart() records a failed creation.
  return stream_->finishHex();
}

void ContentDigest::keep(Status outcome) {
  if (outcome_ && !outcome) outcome_ = std::move(outcome);
}

}  // namespace velto
