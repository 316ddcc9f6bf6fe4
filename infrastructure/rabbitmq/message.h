#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_MESSAGE_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "infrastructure/rabbitmq/exchanges.h"

namespace rabbitmq {

// The exchange and routing key under which assessed postings are announced.
inline constexpr std::string_view kCvAnalysisExchange = kScraperExchange;
inline constexpr std::string_view kCvAnalysisRoutingKey = "cv.analyze";

// The body of the message that announces an assessed posting.
struct CvAnalyzeMessage {
  std::int64_t JobID = 0;
};

// The compact JSON body, for example {"jobID":42}. Never fails.
std::string Marshal(const CvAnalyzeMessage& message);

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_MESSAGE_H_
