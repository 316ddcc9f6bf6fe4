#include "common/error.h"

namespace common {

Error Error::Wrap(std::string_view context, Error inner) {
  Error outer(std::string(context) + ": " + inner.message());
  outer.inner_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

Error Error::WrapText(std::string_view context, const Error& inner) {
  return Error(std::string(context) + ": " + inner.message());
}

}  // namespace common
