#include "json/library_error.hpp"

#include <string>
#include <string_view>

#include "json/utf8.hpp"

namespace velto {
namespace {

constexpr std::size_t kMaxLibraryText = 240;

}  // namespace

Error libraryError(const char* what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    const std::size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  std::string message = "json: ";
  if (text.size() <= kMaxLibraryText) {
    message += text;
  } else {
    std::size_t cut = kMaxLibraryText;
    while (cut > 0 && (byteAt(text, cut) & 0xC0) == 0x80) --cut;
    message += text.substr(0, cut);
    message += "...";
  }
  // The library quotes what it read last, which can end inside a replaced character.
  return Error{replaceInvalidUtf8(message)};
}

}  // namespace velto
