/*
 * Folds code points by binary search in a table and compares two UTF-8 strings one code point at a
 * time.
 */
#include "common/casefold.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/utf8.h"

namespace common {
namespace {

// Must stay sorted by the first member of each pair, or SimpleFold's search misses entries.
constexpr std::pair<char32_t, char32_t> kFoldings[] = {
#include "common/casefold_pairs.inc"
};

}  // namespace

char32_t SimpleFold(char32_t c) {
  const auto it = std::lower_bound(std::begin(kFoldings), std::end(kFoldings), c,
                                   [](const auto& pair, char32_t key) { return pair.first < key; });
  return it != std::end(kFoldings) && it->first == c ? it->second : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const UTF8Step x = DecodeUTF8(a), y = DecodeUTF8(b);
    if (x.valid && y.valid) {
      if (SimpleFold(x.codePoint) != SimpleFold(y.codePoint)) return false;
    } else if (x.valid || y.valid || a.front() != b.front()) {
      return false;
    }
    // Each side advances by its own length: U+212A takes three bytes, its match 'k' one.
    a.remove_prefix(x.length);
    b.remove_prefix(y.length);
  }
  return a.empty() && b.empty();
}

}  // namespace common
