#ifndef FITSWEEP_INFRASTRUCTURE_ENVPARSE_H_
#define FITSWEEP_INFRASTRUCTURE_ENVPARSE_H_

// The env-file reader.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace infrastructure {

// The pairs read from one env file, by name.
using EnvPairs = std::map<std::string, std::string>;

// Reads the whole content of an env file (UTF-8) into name/value pairs.
//
// Statements are NAME=value or NAME: value, optionally after "export" and a
// blank; "#" starts a comment. Values are unquoted (ended by LF or CR, with
// a trailing " # comment" cut and blanks trimmed), single-quoted (literal) or
// double-quoted (escapes \n, \r and \<char>; may span lines). Unquoted and
// double-quoted values expand $NAME and ${NAME} from earlier statements of
// the same content, never from the process environment; \$ stays literal.
// A name defined twice keeps its later value. A trailing statement without a
// separator yields a pair with the empty name, which no environment takes.
//
// Returns nullopt, and no pair at all, when the content breaks the format
// anywhere: a character a name may not hold, a file ending in "export" and
// blanks, an unclosed quote, or expansions adding up to more than 16 MiB.
std::optional<EnvPairs> ParseEnv(std::string_view content);

// Why ParseEnv refuses `content`: "line <n>: <reason>", the line counted
// from 1 and the reason showing no value (a name's one bad character at
// most); empty when ParseEnv takes it.
std::string EnvFormatError(std::string_view content);

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_ENVPARSE_H_
