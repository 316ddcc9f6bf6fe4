#ifndef FITSWEEP_COMMON_CASEFOLD_H_
#define FITSWEEP_COMMON_CASEFOLD_H_

// Matching text while ignoring the case of letters, in every script.

#include <string_view>

namespace common {

// The simple case folding of `c` (Unicode CaseFolding.txt, statuses C and
// S): 'A' gives 'a', U+017F (long s) gives 's', U+212A (Kelvin sign) gives
// 'k', Greek and Cyrillic capitals give their small letters; a code point
// without a folding gives itself.
char32_t SimpleFold(char32_t c);

// Whether `a` and `b` are equal once each code point is folded with
// SimpleFold. Bytes that are not valid UTF-8 match only the same bytes.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace common

#endif  // FITSWEEP_COMMON_CASEFOLD_H_
