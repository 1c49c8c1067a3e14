#pragma once

#include <cstdint>
#include <string>

#include "digest/sha256_stream.hpp"
#include "util/error.hpp"

namespace velto {

// The SHA-256 digest of the file's content as 64 lowercase hexadecimal digits, read in
// fixed-size pieces so the file is never held whole in memory. The error begins with
// "파일을 열 수 없습니다: " when the file cannot be opened and with
// "해시를 계산하는 중 오류 발생: " when it cannot be read to its end.
Result<std::string> generateFileHash(const std::string& path);

// Feeds the first length bytes of the file into digest, in the same pieces and with the same
// errors as generateFileHash; a file that ends before length bytes fails as a read would.
Status hashFilePart(const std::string& path, std::uint64_t length, Sha256Stream& digest);

}  // namespace velto
