#include "common/error.h"

namespace common {

Error Error::Wrap(std::string_view context, const Error& inner) {
  return Error(std::string(context) + ": " + inner.message());
}

}  // namespace common
