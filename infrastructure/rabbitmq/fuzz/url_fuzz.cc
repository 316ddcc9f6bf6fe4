// libFuzzer target for the AMQP URL parser. Any bytes must parse or fail
// without a crash or undefined behaviour; a parsed URL must give settings a
// connection can use; and no error, host or virtual host may show any part
// of the URL's account.
//
// The input is read twice: as a URL on its own, and, when it holds a zero
// byte, as "<account>\0<rest>" for the URL "amqp://<account>@<rest>". The
// account may hold '~', the rest may not, so a '~' in an error text can only
// have come from the account. The account holds no '?': from there on the
// URL would be a query, whose values the errors name by design.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "infrastructure/rabbitmq/url.h"

namespace {

void CheckParsed(const rabbitmq::URI& uri) {
  const bool usable = uri.port >= 0 && uri.port <= 65535 && !uri.host.empty() &&
                      !uri.serverName.empty() && !uri.vhost.empty() && uri.heartbeatSeconds >= 0 &&
                      uri.heartbeatSeconds <= 65535 && uri.channelMax >= 0 &&
                      uri.channelMax <= 65535 && uri.connectionTimeout.count() > 0 &&
                      !uri.authMechanisms.empty();
  if (!usable) std::abort();
}

std::string Without(std::string_view s, char c) {
  std::string out;
  for (char x : s) {
    if (x != c) out += x;
  }
  return out;
}

// Whether `s` holds "%7e" in any letter case: an escaped '~'.
bool HasEscapedTilde(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '%' && s[i + 1] == '7' && (s[i + 2] == 'e' || s[i + 2] == 'E')) {
      return true;
    }
  }
  return false;
}

void CheckAccountNotShown(std::string_view account, std::string_view rest) {
  const std::string other = Without(rest, '~');
  if (HasEscapedTilde(other)) return;
  const std::string url = "amqp://" + Without(account, '?') + "@" + other;
  const auto uri = rabbitmq::ParseURI(url);
  if (uri) {
    CheckParsed(*uri);
    // Nothing of the account may end up where it would be dialed or shown.
    if (uri->host.find('~') != std::string::npos || uri->vhost.find('~') != std::string::npos) {
      std::abort();
    }
  } else if (uri.error().message().find('~') != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto uri = rabbitmq::ParseURI(input)) CheckParsed(*uri);

  if (const std::size_t zero = input.find('\0'); zero != std::string_view::npos) {
    CheckAccountNotShown(input.substr(0, zero), input.substr(zero + 1));
  }
  return 0;
}
