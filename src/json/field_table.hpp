#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The keys of a record's fields, numbered in the order added, and the lookup of the field a
// member's name goes to: the field whose key equals the name; failing that, the first field
// added whose key differs from it only in ASCII letter case.
class FieldTable {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Adds a key; its field's number is the count of keys added before it.
  void add(std::string key);

  // The field a member of this name goes to, or kNone.
  [[nodiscard]] std::size_t find(std::string_view name) const;

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] const std::string& key(std::size_t field) const { return entries_[field].key; }

  // Whether a record writes this field's key as it stands (no escape, control character or
  // invalid UTF-8) and find() gives this very field for it, so that a key met in the text can
  // be compared with it byte for byte.
  [[nodiscard]] bool plainNamed(std::size_t field) const { return entries_[field].plainNamed; }

 private:
  struct Entry {
    std::string key;
    std::size_t nextSameFold;  // the next field added whose key differs only in letter case
    bool plainNamed;
  };
  void index(std::size_t field);

  std::vector<Entry> entries_;
  // Open addressing over the keys folded to lower case: a slot holds the first field added with
  // that folded key, as its number plus one, or 0 when free. At most half the slots are taken.
  std::vector<std::uint32_t> slots_;
};

}  // namespace velto
