#include "device/ini_file.hpp"

#include <fmt/format.h>

#include "util/file_text.hpp"

namespace velto {
namespace {

constexpr int kMaxReferenceRounds = 99;
constexpr std::size_t kMaxResolvedLength = 1 << 20;
// A real settings file resolves to a few KiB; this bound only stops files whose references
// multiply (every key at the 1 MiB bound would cost the device most of its memory and a
// minute at every start).
constexpr std::size_t kMaxResolvedTotal = 4 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Splits text into lines, joining continued ones; calls visit(lineNumber, line).
template <class Visit>
Status forEachLogicalLine(std::string_view text, Visit visit) {
  // Counts physical lines, while a joined line is reported under the number of its first one.
  int lineNumber = 0;
  std::string joined;
  int firstLineOfJoined = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (joined.empty()) {
      firstLineOfJoined = lineNumber;
    } else {
      line = trimBlanks(line);
    }
    const std::string_view trimmedEnd = trimBlanks(line);
    // The last line has nothing to join, so its backslash stays as text; this also means that no
    // joined text is left over when the loop ends. Otherwise "a = 1 \" followed by "  2" is read
    // as "a = 1 2".
    if (!trimmedEnd.empty() && trimmedEnd.back() == '\\' && !text.empty()) {
      joined.append(line.substr(0, line.rfind('\\')));
      continue;
    }
    joined.append(line);
    if (Status status = visit(firstLineOfJoined, std::string_view(joined)); !status) return status;
    joined.clear();
  }
  return {};
}

// Null means the key is missing, which a reference must tell apart from a key with an empty value.
const std::string* lookUp(const std::map<std::string, std::string>& keys, const std::string& name) {
  const auto found = keys.find(name);
  return found == keys.end() ? nullptr : &found->second;
}

}  // namespace

Result<IniFile> IniFile::parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 byte order mark
  IniFile file;
  // Made even when no key uses it, because resolve reads it with at(), which throws on a missing
  // section. The pointer stays valid while sections are added, since std::map does not move its
  // elements.
  Keys* current = &file.sections_[""];
  const Status status = forEachLogicalLine(text, [&](int number, std::string_view raw) -> Status {
    const std::string_view line = trimBlanks(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') return {};
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos)
        return Error{fmt::format("line {}: unclosed section header", number)};
      const std::string_view name = trimBlanks(line.substr(1, close - 1));
      if (name.empty()) return Error{fmt::format("line {}: empty section name", number)};
      current = &file.sections_[std::string(name)];
      return {};
    }
    const std::size_t delimiter = line.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      return Error{fmt::format("line {}: key-value delimiter not found", number)};
    }
    const std::string_view key = trimBlanks(line.substr(0, delimiter));
    if (key.empty()) return Error{fmt::format("line {}: empty key name", number)};
    std::string_view value = line.substr(delimiter + 1);
    // The cut comes before unquote, so the value "a#b" ends up as "a with its opening quote kept.
    value = value.substr(0, value.find_first_of("#;"));
    (*current)[std::string(key)] = std::string(unquote(trimBlanks(value)));
    return {};
  });
  if (!status) return status.error();
  if (Status resolved = file.resolveAll(); !resolved) return resolved.error();
  return file;
}

Status IniFile::resolveAll() {
  // Results go to a new map so that each reference still reads the raw text in sections_, whatever
  // the order of the keys.
  std::map<std::string, Keys, std::less<>> resolved;
  std::size_t total = 0;
  for (const auto& [name, keys] : sections_) {
    Keys& out = resolved[name];
    for (const auto& [key, value] : keys) {
      std::string text = resolve(keys, value);
      total += text.size();
      if (total > kMaxResolvedTotal) {
        return Error{fmt::format("references expand the values past {} bytes in all (at key '{}')",
                                 kMaxResolvedTotal, key)};
      }
      out.emplace(key, std::move(text));
    }
  }
  sections_ = std::move(resolved);
  return {};
}

Result<IniFile> IniFile::load(const std::string& path) {
  VELTO_TRY_ASSIGN(const std::string text, readWholeFile(path));
  return parse(text);
}

Result<IniSection> IniFile::section(const std::string& name) const {
  const auto found = sections_.find(name);
  if (found == sections_.end()) return Error{fmt::format("section '{}' does not exist", name)};
  return IniSection(found->second);
}

// Each round copies value into next from left to right with its references replaced. With a =
// %(b)s/x, b = %(c)s and c = 1, the rounds for a give %(c)s/x and then 1/x; the third finds
// nothing to replace and ends the loop.
std::string IniFile::resolve(const Keys& section, std::string value) const {
  const Keys& top = sections_.at("");
  for (int round = 0; round < kMaxReferenceRounds; ++round) {
    std::string next;
    bool replaced = false;
    std::size_t position = 0;
    while (position < value.size()) {
      const std::size_t open = value.find("%(", position);
      const std::size_t close = open == std::string::npos ? open : value.find(")s", open + 2);
      if (close == std::string::npos) break;
      const std::string name = value.substr(open + 2, close - open - 2);
      const std::string* target = lookUp(section, name);
      if (target == nullptr) target = lookUp(top, name);
      next.append(value, position, open - position);
      // The size tested is the text built so far, the replacement and the rest of the old value. A
      // refused reference does not set replaced, so a round with nothing but refused ones is the
      // last.
      if (target == nullptr ||
          next.size() + target->size() + (value.size() - close) > kMaxResolvedLength) {
        next.append(value, open, close + 2 - open);  // stays as written
      } else {
        next.append(*target);
        replaced = true;
      }
      // Inserted text is not searched until the next round, so a key that names itself cannot hold
      // this loop.
      position = close + 2;
    }
    if (!replaced) break;
    next.append(value, position, std::string::npos);
    value = std::move(next);
  }
  return value;
}

std::string IniSection::value(const std::string& key) const {
  const auto found = keys_->find(key);
  if (found == keys_->end()) return {};
  return found->second;
}

}  // namespace velto
