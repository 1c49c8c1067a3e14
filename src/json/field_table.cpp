/*
 * Maps member names to field numbers through a hash table that ignores letter case, filled by
 * add() and read by find(). Keys that fold alike share one slot and are chained from it in the
 * order added, so find() can prefer an exact match and otherwise fall back to the first.
 */
#include "json/field_table.hpp"

#include <algorithm>
#include <bit>

#include "json/plain_ascii.hpp"
#include "util/text.hpp"

namespace velto {
namespace {

// FNV-1a of the name folded to lower case, so that names differing only in case collide.
std::size_t foldedHash(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(foldAsciiCase(c));
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

void FieldTable::add(std::string key) {
  // With a quote appended, a plain key ends exactly at its own length; a"b would end at 1, not 3.
  // A repeated key is not plain named, since find() gives the earlier field.
  const bool plainNamed = plainStringEnd(key + '"', 0) == key.size() &&
                          std::none_of(entries_.begin(), entries_.end(),
                                       [&](const Entry& entry) { return entry.key == key; });
  entries_.push_back(Entry{std::move(key), kNone, plainNamed});
  // The first key makes 4 slots, the third 16 and the ninth 64, so a free slot always remains to
  // end a probe.
  if (entries_.size() * 2 <= slots_.size()) {
    index(entries_.size() - 1);
    return;
  }
  // Grown, the table is filled again in the order the keys were added, which keeps each run of
  // same-folded keys in that order.
  slots_.assign(std::bit_ceil(entries_.size() * 4), 0);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    entries_[i].nextSameFold = kNone;
    index(i);
  }
}

void FieldTable::index(std::size_t field) {
  const std::string& key = entries_[field].key;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = foldedHash(key) & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == 0) {
      slots_[slot] = static_cast<std::uint32_t>(field + 1);
      return;
    }
    std::size_t last = slots_[slot] - 1;
    if (!equalsIgnoringAsciiCase(entries_[last].key, key)) continue;
    while (entries_[last].nextSameFold != kNone) last = entries_[last].nextSameFold;
    entries_[last].nextSameFold = field;
    return;
  }
}

std::size_t FieldTable::find(std::string_view name) const {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = foldedHash(name) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const std::size_t first = slots_[slot] - 1;
    if (entries_[first].key == name) return first;
    if (!equalsIgnoringAsciiCase(entries_[first].key, name)) continue;
    for (std::size_t i = entries_[first].nextSameFold; i != kNone; i = entries_[i].nextSameFold) {
      if (entries_[i].key == name) return i;
    }
    // With keys "ID" and "Id", the name "Id" gives field 1 above, while "id" ends here with field
    // 0.
    return first;
  }
  return kNone;
}

}  // namespace velto
