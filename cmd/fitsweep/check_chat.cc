// The chat-service part of the dry check.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "cmd/fitsweep/check.h"
#include "common/quote.h"
#include "internal/services/chat.h"

namespace fitsweep {
namespace {

// A check waits no longer than this for the listing.
constexpr std::chrono::seconds kListingLimit{30};

// `url` without any user-info ("user:password@") it carries.
std::string withoutUserInfo(std::string url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t hostStart = scheme + 3;
  const std::size_t hostEnd = url.find_first_of("/?#", hostStart);
  const std::size_t at = url.rfind('@', hostEnd == std::string::npos ? url.size() : hostEnd);
  if (at != std::string::npos && at >= hostStart) url.erase(hostStart, at + 1 - hostStart);
  return url;
}

// `text` with every occurrence of `secret` masked; the service's own words
// might repeat the key.
std::string masked(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at; (at = text.find(secret)) != std::string::npos;) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// A credit amount with two decimals.
std::string amount(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

CheckResult CheckChat(const infrastructure::ChatSettings& chat) {
  const std::string where = withoutUserInfo(chat.baseURL);
  auto fail = [&](const std::string& why) {
    return CheckResult{false, "chat", masked(where + ": " + why, chat.apiKey)};
  };
  if (chat.model.empty() && chat.apiKey.empty()) {
    return fail("CV_AI_MODEL and OPENROUTER_API_KEY are empty");
  }
  if (chat.model.empty()) return fail("CV_AI_MODEL is empty");
  if (chat.apiKey.empty()) return fail("OPENROUTER_API_KEY is empty");

  const services::ChatClient client{chat.baseURL, chat.apiKey, kListingLimit};
  auto listing = services::ListModels(client);
  if (!listing) return fail("GET /models: " + listing.error().message());
  const std::string model = common::Quote(chat.model);
  // Some page that answers 200, not the service's API root.
  if (!listing->ids) {
    return fail(
        "GET /models answered 200 without a model list (a \"data\" array of objects with "
        "an \"id\"); is OPENROUTER_BASE_URL the service's API root?");
  }
  if (listing->ids->empty()) {
    return {true, "chat", where + ": answers; it lists no models, so " + model + " is unconfirmed"};
  }
  const auto& ids = *listing->ids;
  const std::string count = std::to_string(ids.size()) + " models";
  if (std::find(ids.begin(), ids.end(), chat.model) == ids.end()) {
    return fail("model " + model + " is not among the " + count + " it lists");
  }
  const std::string listed = "lists model " + model + " (of " + count + ")";
  // A model list may answer without a key (OpenRouter's does): where the
  // service has a key endpoint, it tells whether the key is good.
  auto key = services::KeyInfo(client);
  if (!key && key.error().code() == common::ErrorCode::kAccountRefused) {
    return fail(listed + ", but GET /key: " + key.error().message());
  }
  if (!key || !*key || !(*key)->limit || !(*key)->remaining) {
    return {true, "chat", where + ": " + listed};
  }
  const std::string credit = "key has " + amount(*(*key)->remaining) + " of " +
                             amount(*(*key)->limit) + " credit left";
  if (*(*key)->remaining <= 0) {
    return fail(listed + ", but the " + credit + ": runs will be refused until it has more");
  }
  return {true, "chat", where + ": " + listed + "; " + credit};
}

}  // namespace fitsweep
