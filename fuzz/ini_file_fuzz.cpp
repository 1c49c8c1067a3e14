// The settings file text: IniFile::parse, then every key of every section read through
// IniSection::value, against a small model of the grammar stated in device/ini_file.hpp and its
// bounds on resolved values.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "device/ini_file.hpp"
#include "fuzz_support.hpp"

namespace velto {
namespace {

constexpr std::size_t kMaxValue = std::size_t{1} << 20;  // the documented bound of a value
constexpr std::size_t kMaxTotal = std::size_t{4} << 20;  // and of all values of one file

using Model = std::map<std::string, std::map<std::string, std::string>>;

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads one joined line into the model; false for a line the grammar rejects.
bool readLine(Model& model, std::string& section, std::string_view raw) {
  const std::string_view line = trimBlanks(raw);
  if (line.empty() || line.front() == '#' || line.front() == ';') return true;
  if (line.front() == '[') {
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view name = trimBlanks(line.substr(1, close - 1));
    if (name.empty()) return false;
    section = std::string(name);
    model[section];
    return true;
  }
  const std::size_t delimiter = line.find_first_of("=:");
  if (delimiter == std::string_view::npos) return false;
  const std::string_view key = trimBlanks(line.substr(0, delimiter));
  if (key.empty()) return false;
  std::string_view value = line.substr(delimiter + 1);
  value = trimBlanks(value.substr(0, value.find_first_of("#;")));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  model[section][std::string(key)] = std::string(value);
  return true;
}

// The sections, keys and unresolved values the text holds, or nothing when it is malformed.
std::optional<Model> modelOf(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Model model;
  std::string section;
  model[section];
  std::string joined;
  bool continuing = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (continuing) line = trimBlanks(line);
    const std::string_view trimmed = trimBlanks(line);
    if (trimmed.ends_with('\\') && !text.empty()) {
      joined.append(trimmed.substr(0, trimmed.size() - 1));
      continuing = true;
      continue;
    }
    joined.append(line);
    if (!readLine(model, section, joined)) return std::nullopt;
    joined.clear();
    continuing = false;
  }
  return model;
}

}  // namespace
}  // namespace velto

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  const std::string_view text = asText(data, size);
  const Result<IniFile> file = IniFile::parse(text);
  const std::optional<Model> model = modelOf(text);
  require(model.has_value() || !file.ok(), "a file the grammar refuses does not parse");
  if (!file) {
    // Past the total bound, a file the grammar accepts is refused as a whole.
    require(model.has_value() ? file.error().message.starts_with("references expand the values")
                              : file.error().message.starts_with("line "),
            "a parse error names its line, or the expansion bound");
    return 0;
  }
  std::size_t total = 0;
  for (const auto& [name, keys] : *model) {
    const Result<IniSection> section = file.value().section(name);
    require(section.ok(), "every section of the text exists");
    for (const auto& [key, raw] : keys) {
      const std::string value = section.value().value(key);
      require(value.size() <= kMaxValue, "a resolved value stays within 1 MiB");
      total += value.size();
      require(total <= kMaxTotal, "the resolved values of a file stay within 4 MiB in all");
      require(value.find_first_of("\n#;") == std::string::npos,
              "a value holds no line break and no comment character");
      if (raw.find("%(") == std::string::npos) {
        require(value == raw, "a value without references reads as written");
      }
    }
  }
  return 0;
}
