#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_EXCHANGES_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_EXCHANGES_H_

#include <string_view>

namespace rabbitmq {

// The exchange that takes messages rejected or expired in a source queue.
inline constexpr std::string_view kDeadLetterExchange = "scraper_dlx";
// The exchange the scrapers publish to; each source queue is bound to it
// under its own name, and assessed postings are announced on it.
inline constexpr std::string_view kScraperExchange = "scraper_exchange";

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_EXCHANGES_H_
