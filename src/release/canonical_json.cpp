#include "release/canonical_json.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace velto {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<JsonValue> document() {
    VELTO_TRY_ASSIGN(JsonValue value, readValue(1));
    skipBlanks();
    if (at_ != text_.size()) return fail("text after the value");
    return value;
  }

 private:
  Error fail(std::string_view what) const { return Error{fmt::format("{} at byte {}", what, at_)}; }

  void skipBlanks() {
    while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
  }

  bool take(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  Result<JsonValue> readValue(std::size_t depth) {
    skipBlanks();
    if (at_ >= text_.size()) return fail("no value");
    const char c = text_[at_];
    JsonValue value;
    if (c == '{' || c == '[') {
      if (depth > kCanonicalJsonMaxDepth) {
        return fail(fmt::format("nesting deeper than {}", kCanonicalJsonMaxDepth));
      }
      return c == '{' ? readObject(depth) : readArray(depth);
    }
    if (c == '"') {
      value.kind = JsonValue::Kind::kString;
      VELTO_TRY_ASSIGN(value.text, readString());
      return value;
    }
    if (isDigit(c)) {
      value.kind = JsonValue::Kind::kInteger;
      VELTO_TRY_ASSIGN(value.integer, readInteger());
      return value;
    }
    if (take("true") || take("false")) {
      value.kind = JsonValue::Kind::kBool;
      value.boolean = c == 't';
      return value;
    }
    if (take("null")) return value;
    if (c == '-') return fail("a negative number");
    return fail(fmt::format("an unexpected byte 0x{:02x}", static_cast<unsigned char>(c)));
  }

  Result<std::uint64_t> readInteger() {
    const std::size_t start = at_;
    std::uint64_t number = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (at_ < text_.size() && isDigit(text_[at_])) {
      const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
      if (number > (kMax - digit) / 10) return fail("an integer above 2^64-1");
      number = number * 10 + digit;
      ++at_;
    }
    if (text_[start] == '0' && at_ - start > 1) {
      at_ = start;
      return fail("an integer with a leading zero");
    }
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) {
      return fail("a number that is no integer");
    }
    return number;
  }

  Result<std::string> readString() {
    ++at_;  // the opening quote
    std::string text;
    for (;;) {
      if (at_ >= text_.size()) return fail("an unterminated string");
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return text;
      }
      if (c == '\\') {
        const char escaped = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
        if (escaped != '"' && escaped != '\\') return fail("an escape other than \\\" or \\\\");
        text += escaped;
        at_ += 2;
        continue;
      }
      if (c < 0x20 || c > 0x7E) {
        return fail(fmt::format("a byte 0x{:02x} that is no printable ASCII in a string",
                                static_cast<unsigned char>(c)));
      }
      text += c;
      ++at_;
    }
  }

  Result<JsonValue> readArray(std::size_t depth) {
    ++at_;
    JsonValue array;
    array.kind = JsonValue::Kind::kArray;
    skipBlanks();
    if (take("]")) return array;
    for (;;) {
      VELTO_TRY_ASSIGN(JsonValue item, readValue(depth + 1));
      array.items.push_back(std::move(item));
      skipBlanks();
      if (take("]")) return array;
      if (!take(",")) return fail("no , or ] after an array item");
    }
  }

  Result<JsonValue> readObject(std::size_t depth) {
    ++at_;
    JsonValue object;
    object.kind = JsonValue::Kind::kObject;
    skipBlanks();
    if (take("}")) return object;
    for (;;) {
      skipBlanks();
      if (at_ >= text_.size() || text_[at_] != '"') return fail("no member name");
      VELTO_TRY_ASSIGN(std::string name, readString());
      skipBlanks();
      if (!take(":")) return fail("no : after a member name");
      VELTO_TRY_ASSIGN(JsonValue value, readValue(depth + 1));
      object.members.push_back(JsonMember{std::move(name), std::move(value)});
      skipBlanks();
      if (take("}")) break;
      if (!take(",")) return fail("no , or } after a member");
    }
    std::ranges::sort(object.members, {}, &JsonMember::name);
    const auto twice = std::ranges::adjacent_find(object.members, {}, &JsonMember::name);
    if (twice != object.members.end()) {
      return Error{fmt::format("the member \"{}\" twice in one object", twice->name)};
    }
    return object;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

void write(const JsonValue& value, std::string& out) {
  switch (value.kind) {
    case JsonValue::Kind::kNull:
      out += "null";
      return;
    case JsonValue::Kind::kBool:
      out += value.boolean ? "true" : "false";
      return;
    case JsonValue::Kind::kInteger:
      out += fmt::format("{}", value.integer);
      return;
    case JsonValue::Kind::kString:
      out += '"';
      for (const char c : value.text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
      return;
    case JsonValue::Kind::kArray: {
      out += '[';
      const char* separator = "";
      for (const JsonValue& item : value.items) {
        out += separator;
        write(item, out);
        separator = ",";
      }
      out += ']';
      return;
    }
    case JsonValue::Kind::kObject: {
      out += '{';
      const char* separator = "";
      for (const JsonMember& member : value.members) {
        out += separator;
        write(jsonString(member.name), out);
        out += ':';
        write(member.value, out);
        separator = ",";
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

const JsonValue* JsonValue::find(std::string_view name) const {
  const auto found = std::ranges::lower_bound(members, name, {}, &JsonMember::name);
  return found != members.end() && found->name == name ? &found->value : nullptr;
}

const JsonMember* JsonValue::memberOutside(std::initializer_list<std::string_view> names) const {
  for (const JsonMember& member : members) {
    if (std::find(names.begin(), names.end(), member.name) == names.end()) return &member;
  }
  return nullptr;
}

Result<JsonValue> parseCanonicalJson(std::string_view text) { return Reader(text).document(); }

std::string canonicalJson(const JsonValue& value) {
  std::string out;
  write(value, out);
  return out;
}

JsonValue jsonString(std::string text) {
  JsonValue value;
  value.kind = JsonValue::Kind::kString;
  value.text = std::move(text);
  return value;
}

JsonValue jsonInteger(std::uint64_t integer) {
  JsonValue value;
  value.kind = JsonValue::Kind::kInteger;
  value.integer = integer;
  return value;
}

JsonValue jsonBool(bool boolean) {
  JsonValue value;
  value.kind = JsonValue::Kind::kBool;
  value.boolean = boolean;
  return value;
}

JsonValue jsonArray(std::vector<JsonValue> items) {
  JsonValue value;
  value.kind = JsonValue::Kind::kArray;
  value.items = std::move(items);
  return value;
}

JsonValue jsonObject(std::vector<JsonMember> members) {
  JsonValue value;
  value.kind = JsonValue::Kind::kObject;
  value.members = std::move(members);
  std::ranges::sort(value.members, {}, &JsonMember::name);
  return value;
}

}  // namespace velto
