#ifndef FITSWEEP_INTERNAL_SERVICES_USAGE_H_
#define FITSWEEP_INTERNAL_SERVICES_USAGE_H_

#include <cstdint>
#include <optional>

namespace services {

// What the chat exchanges of one assessment cost, summed over every attempt,
// as the service reported it. A figure that no reply gave stays absent.
struct Usage {
  std::optional<std::int64_t> promptTokens{};
  std::optional<std::int64_t> completionTokens{};
  std::optional<double> cost{};  // in the service's currency (credits)

  bool operator==(const Usage&) const = default;
};

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_USAGE_H_
