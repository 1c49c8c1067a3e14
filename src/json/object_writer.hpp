#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velto {

// How an object's members are laid out.
enum class JsonLayout {
  kCompact,   // {"a":"x","b":1}, no blank or line break outside strings
  kIndented,  // one member a line, four blanks in, "key": value; no line break at the end
};

// Writes one flat JSON object of string and unsigned members, in the order they are added.
//
// Strings are escaped so that the text is safe inside HTML and JavaScript: \" and \\, control
// characters as \b \f \n \r \t or \u00xx, <, > and & as \u003c, \u003e and \u0026, U+2028 and
// U+2029 as \u2028 and \u2029. A byte that does not begin a well-formed UTF-8 sequence is written
// as \ufffd, one per byte; all other text is copied as it stands.
class ObjectWriter {
 public:
  // A member name escaped once, for a writer that writes the same members again and again.
  class Name {
   public:
    explicit Name(std::string_view name);

   private:
    friend class ObjectWriter;
    std::string head_;  // the JSON string literal of the name and the colon: "name":
  };

  explicit ObjectWriter(JsonLayout layout, std::size_t capacity = 1024);

  // Adds a member whose value is a JSON string.
  ObjectWriter& add(std::string_view key, std::string_view value);
  // Adds a member whose value is a bare decimal number.
  ObjectWriter& add(std::string_view key, std::uint64_t value);
  ObjectWriter& add(const Name& name, std::string_view value);
  ObjectWriter& add(const Name& name, std::uint64_t value);

  // The finished object ("{}" when nothing was added); the writer starts a new one after it.
  [[nodiscard]] std::string finish();
  // The finished object as finish() gives it, left in the writer: valid until the next add or
  // finish, and the next object is written into the same storage.
  [[nodiscard]] std::string_view finishInPlace();

 private:
  // Writes what comes before a member's value, its name included.
  void beginMember(std::string_view key);
  void beginMember(const Name& name);
  // Writes what comes before a member's name into `at`: "{" or ",", and the indent; returns
  // its length, at most kLongestOpening.
  std::size_t writeOpening(char* at);
  static constexpr std::size_t kLongestOpening = 6;
  void appendDecimal(std::uint64_t value);
  void closeObject();
  // Appends text as a quoted, escaped JSON string.
  void appendString(std::string_view text);
  void append(std::string_view bytes) {
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
  }
  // Makes room for n more bytes and counts them as written; returns where they go.
  char* room(std::size_t n) {
    if (out_.size() - used_ < n) grow(n);
    char* const at = out_.data() + used_;
    used_ += n;
    return at;
  }
  // Growing fails only as any allocation does, when memory runs out (the string throws), and
  // that ends the program as running out of memory does anywhere else in it.
  void grow(std::size_t n);

  // The object so far is out_[0, used_); the bytes after it are room made before. Writing into
  // room made once saves the length checks and terminators of a std::string append per piece.
  std::string out_;
  std::size_t used_ = 0;
  JsonLayout layout_;
  std::size_t capacity_;
  bool empty_ = true;
};

}  // namespace velto
