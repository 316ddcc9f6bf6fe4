#ifndef FITSWEEP_COMMON_QUOTE_H_
#define FITSWEEP_COMMON_QUOTE_H_

#include <string>
#include <string_view>

namespace common {

// Writes `s` in double quotes, with a backslash before every double quote and
// backslash, and escapes for what can't be printed: \a \b \f \n \r \t \v,
// \xNN for other ASCII controls and for bytes that are not valid UTF-8, and
// \uNNNN or \UNNNNNNNN for every other code point that is not printable.
// Printable are letters, marks, numbers, punctuation, symbols and the ASCII
// space, as the Unicode data has them; such text is kept as it is.
std::string Quote(std::string_view s);

}  // namespace common

#endif  // FITSWEEP_COMMON_QUOTE_H_
