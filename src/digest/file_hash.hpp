#pragma once

#include <string>

#include "util/error.hpp"

namespace velto {

// The SHA-256 digest of the file's content as 64 lowercase hexadecimal digits, read in
// fixed-size pieces so the file is never held whole in memory. The error begins with
// "파일을 열 수 없습니다: " when the file cannot be opened and with
// "해시를 계산하는 중 오류 발생: " when it cannot be read to its end.
Result<std::string> generateFileHash(const std::string& path);

}  // namespace velto
