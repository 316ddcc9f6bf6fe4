#include "internal/services/prompt.h"

#include <initializer_list>

namespace services {

std::string FormatCriteria(const std::map<std::string, std::string>& criteria) {
  // std::map orders its keys by byte, as the prompt wants them.
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : criteria) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

std::string BuildUserPrompt(std::string_view cv, std::string_view description,
                            const std::map<std::string, std::string>& criteria) {
  const std::string formatted = FormatCriteria(criteria);
  const std::initializer_list<std::string_view> args = {cv, description, formatted};
  // Each two-byte placeholder ('%' and a letter) takes the next argument; the
  // arguments themselves are never scanned, so a "%s" in the CV stays.
  std::string out;
  out.reserve(kUserPromptTemplate.size() + cv.size() + description.size() + formatted.size());
  auto arg = args.begin();
  std::string_view rest = kUserPromptTemplate;
  for (std::size_t at; (at = rest.find('%')) != std::string_view::npos;) {
    out += rest.substr(0, at);
    out += *arg++;
    rest.remove_prefix(at + 2);
  }
  out += rest;
  return out;
}

}  // namespace services
