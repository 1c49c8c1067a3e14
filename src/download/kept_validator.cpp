#include "download/kept_validator.hpp"

#include <cerrno>
#include <cstdio>

#include "util/atomic_file.hpp"
#include "util/file_text.hpp"
#include "util/text.hpp"

namespace velto {
namespace {

constexpr mode_t kValidatorMode = 0666;
// A validator is a short header value; anything longer is not one of ours.
constexpr std::size_t kLongestValidator = 1024;

std::string validatorPath(const std::string& destination) { return destination + ".validator"; }

}  // namespace

std::optional<std::string> answerValidator(const TransferRequest& request) {
  if (std::optional<std::string> tag = request.header("ETag")) {
    const std::string_view value = trimSpace(*tag);
    if (value.starts_with('"')) return std::string(value);
  }
  if (std::optional<std::string> modified = request.header("Last-Modified")) {
    const std::string_view value = trimSpace(*modified);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> readKeptValidator(const std::string& destination) {
  const Result<std::string> kept = readWholeFile(validatorPath(destination));
  if (!kept) return std::nullopt;
  const std::string_view value = trimSpace(kept.value());
  if (value.empty() || value.size() > kLongestValidator ||
      value.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(value);
}

Status keepValidator(const std::string& destination, const std::optional<std::string>& validator) {
  const std::string path = validatorPath(destination);
  if (!validator) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      return systemError("remove", path, errno);
    }
    return {};
  }
  VELTO_TRY_ASSIGN(AtomicFile file, AtomicFile::create(path, kValidatorMode));
  return file.commit(*validator + "\n");
}

}  // namespace velto
