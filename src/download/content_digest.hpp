#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "digest/sha256_stream.hpp"
#include "util/error.hpp"

namespace velto {

// The SHA-256 of what the destination file holds, kept up with it by the transfer: the part
// kept from an earlier run first, then each piece as it is written, so that no second pass
// over the file is needed. A failure does not stop the transfer; the first one since the last
// restart is kept and given by finish().
class ContentDigest {
 public:
  ContentDigest();

  // Starts over from no bytes: the file is about to be written from its start.
  void restart();

  // Continues with the file's first length bytes, read back from path: the part an earlier
  // run left that the transfer keeps.
  void addKeptPart(const std::string& path, std::uint64_t length);

  // Continues with bytes just written at the file's end.
  void add(std::string_view bytes);

  // How many bytes the digest covers since the last restart, or nothing after a failure.
  [[nodiscard]] std::optional<std::uint64_t> covered() const {
    if (!outcome_) return std::nullopt;
    return covered_;
  }

  // The digest of everything added as 64 lowercase hexadecimal digits, or the failure that
  // kept it from being computed (the errors of generateFileHash).
  Result<std::string> finish();

 private:
  void keep(Status outcome);

  std::optional<Sha256Stream> stream_;
  Status outcome_;  // the first failure since the last restart, if any
  std::uint64_t covered_ = 0;
};

}  // namespace velto
