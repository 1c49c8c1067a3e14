#pragma once

// A reader for the device's settings file, in the INI dialect of the settings files already in
// the field: every rule below is one that some device's file relies on.
//
// Grammar, applied line by line (a line ends at "\n"; a "\r" before it is dropped):
//   continuation  a line whose text ends in "\" is joined with the next one: the backslash is
//                 dropped and the next line's leading blanks too, then the joined line is read.
//   blank         only blanks and tabs: ignored.
//   comment       first non-blank character "#" or ";": ignored.
//   section       "[" name "]" (anything after the "]" is ignored); the name is trimmed of blanks
//                 and must not be empty. A section named twice is one section.
//   key           name, then "=" or ":" (whichever comes first), then the value. The name is
//                 trimmed and must not be empty. The value ends before its first "#" or ";"
//                 (quotes do not protect them), is trimmed of blanks and, when wrapped in a
//                 matching pair of double or single quotes, loses them. A later key of the same
//                 name in the same section replaces the earlier one.
//   anything else is an error naming the line.
// Keys before the first section header belong to the unnamed top section.
// Names are matched exactly, letter case included.
// References: when a value is read, "%(" name ")s" is replaced by the value of that key in the
// same section or, failing that, in the unnamed section; a reference that neither resolves
// stays as written. Replaced text is searched again, at most 99 rounds and up to 1 MiB of
// value, so self-referring values end. References are resolved when the file is parsed; the
// values of one file may expand to 4 MiB in all, and a file past that is an error.

#include <map>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velto {

class IniFile;

// One section of a loaded file; valid while its IniFile lives.
class IniSection {
 public:
  // The key's value with references resolved; empty when the key is missing.
  [[nodiscard]] std::string value(const std::string& key) const;

 private:
  friend class IniFile;
  explicit IniSection(const std::map<std::string, std::string>& keys) : keys_(&keys) {}
  const std::map<std::string, std::string>* keys_;
};

class IniFile {
 public:
  // Parses INI text and resolves its references; an error names the offending line
  // ("line 3: ...") or the expansion bound.
  static Result<IniFile> parse(std::string_view text);
  // Reads and parses the file at path.
  static Result<IniFile> load(const std::string& path);

  // The named section, or the error "section '<name>' does not exist".
  [[nodiscard]] Result<IniSection> section(const std::string& name) const;

 private:
  friend class IniSection;
  using Keys = std::map<std::string, std::string>;
  [[nodiscard]] std::string resolve(const Keys& section, std::string value) const;
  // Replaces every value by its resolved text; fails past the total expansion bound.
  Status resolveAll();

  std::map<std::string, Keys, std::less<>> sections_;  // "" is the unnamed top section
};

}  // namespace velto
