#include "infrastructure/rabbitmq/url.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "common/quote.h"

namespace rabbitmq {
namespace {

using common::Fail;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; in a query, '+' stands for a blank. Returns nothing on
// a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads a decimal integer: an optional sign, then one or more digits. A value
// beyond 64 bits saturates; the callers only compare it with smaller bounds.
std::optional<long long> ParseDecimal(std::string_view s) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

common::Error BadQueryValue(std::string_view key, std::string_view value, std::string_view want) {
  return common::Error(std::string(key) + " must be " + std::string(want) + ", got " +
                       common::Quote(value));
}

// Splits "scheme:rest"; the scheme is empty when the URL starts otherwise.
std::pair<std::string, std::string_view> SplitScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {"", url};
  const std::string_view scheme = url.substr(0, colon);
  const bool valid =
      std::isalpha(static_cast<unsigned char>(scheme[0])) &&
      std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!valid) return {"", url};
  return {Lower(scheme), url.substr(colon + 1)};
}

common::Status ParseUserInfo(std::string_view userinfo, URI& uri) {
  const std::size_t colon = userinfo.find(':');
  auto user = PercentDecode(userinfo.substr(0, colon), false);
  std::optional<std::string> pass = std::string();
  if (colon != std::string_view::npos) {
    pass = PercentDecode(userinfo.substr(colon + 1), false);
  }
  // The user-info holds the password: say what is wrong, never what it holds.
  if (!user || !pass) return Fail("invalid percent-escape in the user-info");
  uri.username = std::move(*user);
  uri.password = std::move(*pass);
  return {};
}

common::Status ParseHostPort(std::string_view hostport, URI& uri) {
  std::string_view host = hostport;
  std::string_view port;
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    host = hostport.substr(1, close - 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail("invalid character after ']' in host");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Fail("invalid host: an IPv6 address needs square brackets");
    }
  }
  auto decoded = PercentDecode(host, false);
  if (!decoded) return Fail("invalid percent-escape in host");
  if (!decoded->empty()) uri.host = std::move(*decoded);
  if (!port.empty()) {
    const auto value = ParseDecimal(port);
    if (!value || port[0] == '+' || port[0] == '-' || *value > 65535) return Fail("invalid port");
    uri.port = static_cast<int>(*value);
  }
  return {};
}

common::Status ParseVhost(std::string_view path, URI& uri) {
  auto decoded = PercentDecode(path, false);
  if (!decoded) return Fail("invalid percent-escape in path");
  if (decoded->empty() || *decoded == "/") {
    uri.vhost = "/";
  } else {
    uri.vhost = decoded->starts_with('/') ? decoded->substr(1) : *decoded;
  }
  return {};
}

// The query keys that carry a setting; all others are ignored.
constexpr std::string_view kSettings[] = {
    "heartbeat",  "connection_timeout", "channel_max", "auth_mechanism",
    "cacertfile", "certfile",           "keyfile",     "server_name_indication"};

// A TCP connect or a handshake that may last this long has no limit worth
// the name; a longer one is cut to it so that deadlines stay on the clock.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::years(100);

// One query setting, `key` one of kSettings.
common::Status ApplyQuery(std::string_view key, std::string_view value, bool& mechanismsGiven,
                          URI& uri) {
  if (key == "auth_mechanism") {
    const std::string upper = [&] {
      std::string s(value);
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return s;
    }();
    AuthMechanism mechanism;
    if (upper == "PLAIN") {
      mechanism = AuthMechanism::kPlain;
    } else if (upper == "AMQPLAIN") {
      mechanism = AuthMechanism::kAMQPlain;
    } else if (upper == "EXTERNAL") {
      mechanism = AuthMechanism::kExternal;
    } else {
      return Fail("unsupported auth_mechanism: " + std::string(value));
    }
    if (!mechanismsGiven) uri.authMechanisms.clear();
    mechanismsGiven = true;
    uri.authMechanisms.push_back(mechanism);
    return {};
  }
  if (key == "heartbeat") {
    const auto v = ParseDecimal(value);
    if (!v || *v < 0) {
      return Fail(BadQueryValue(key, value, "a non-negative whole number of seconds"));
    }
    // The wire carries the heartbeat in 16 bits: a longer one is proposed as
    // the longest it can say.
    uri.heartbeatSeconds = static_cast<int>(std::min<long long>(*v, 65535));
  } else if (key == "connection_timeout") {
    const auto v = ParseDecimal(value);
    if (!v || *v < 0) {
      return Fail(BadQueryValue(key, value, "a non-negative whole number of milliseconds"));
    }
    if (*v != 0) {
      uri.connectionTimeout = std::min(std::chrono::milliseconds(*v), kLongestTimeout);
    }
  } else if (key == "channel_max") {
    const auto v = ParseDecimal(value);
    if (!v || *v < 0 || *v > 65535) {
      return Fail(BadQueryValue(key, value, "a whole number from 0 to 65535"));
    }
    uri.channelMax = static_cast<int>(*v);
  } else if (key == "cacertfile") {
    uri.caCertFile = value;
  } else if (key == "certfile") {
    uri.certFile = value;
  } else if (key == "keyfile") {
    uri.keyFile = value;
  } else if (key == "server_name_indication") {
    uri.serverName = value;
  }
  return {};
}

// Applies the settings of the query. Only the values that count are read: a
// key that is no setting is ignored whatever it holds, and of a setting
// given twice only the first value counts, except for the repeatable
// "auth_mechanism".
common::Status ParseQuery(std::string_view query, URI& uri) {
  std::vector<std::string> seen;
  bool mechanismsGiven = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key ||
        std::find(std::begin(kSettings), std::end(kSettings), *key) == std::end(kSettings)) {
      continue;
    }
    if (*key != "auth_mechanism") {
      if (std::find(seen.begin(), seen.end(), *key) != seen.end()) continue;
      seen.push_back(*key);
    }
    const auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                    : PercentDecode(pair.substr(eq + 1), true);
    if (!value) return Fail("invalid percent-escape in the value of " + *key);
    if (auto s = ApplyQuery(*key, *value, mechanismsGiven, uri); !s) return s;
  }
  return {};
}

}  // namespace

std::string_view MechanismName(AuthMechanism mechanism) {
  switch (mechanism) {
    case AuthMechanism::kPlain:
      return "PLAIN";
    case AuthMechanism::kAMQPlain:
      return "AMQPLAIN";
    case AuthMechanism::kExternal:
      return "EXTERNAL";
  }
  return "";
}

common::Result<URI> ParseURI(std::string_view url) {
  if (url.find(' ') != std::string_view::npos) {
    return Fail("URI must not contain whitespace");
  }
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Fail("invalid control character in URI");
  }

  auto [scheme, rest] = SplitScheme(url);
  URI uri;
  if (scheme == "amqps") {
    uri.tls = true;
    uri.port = 5671;
  } else if (scheme != "amqp") {
    return Fail("AMQP scheme must be either 'amqp://' or 'amqps://'");
  }
  // The authority ends at the first "/", "?" or "#", and its user-info at
  // the last "@" within it. An "@" beyond the authority means that one of
  // those characters stood unescaped in the user-info: what would be read as
  // host and port is then part of the password, and must be neither dialed
  // nor logged.
  if (rest.starts_with("//")) {
    const std::size_t end = rest.find_first_of("/?#", 2);
    if (end != std::string_view::npos && rest.find('@', end) != std::string_view::npos) {
      return Fail(
          "the user-info seems to hold an unescaped \"/\", \"?\" or \"#\": write them as %2F, "
          "%3F and %23");
    }
  }
  rest = rest.substr(0, rest.find('#'));

  const std::size_t question = rest.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  rest = rest.substr(0, question);

  std::string_view path = rest;
  if (rest.starts_with("//")) {
    const std::string_view afterSlashes = rest.substr(2);
    const std::size_t slash = afterSlashes.find('/');
    std::string_view authority = afterSlashes.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : afterSlashes.substr(slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (auto s = ParseUserInfo(authority.substr(0, at), uri); !s) return Fail(s.error());
      authority = authority.substr(at + 1);
    }
    if (auto s = ParseHostPort(authority, uri); !s) return Fail(s.error());
  }
  if (auto s = ParseVhost(path, uri); !s) return Fail(s.error());
  if (auto s = ParseQuery(query, uri); !s) return Fail(s.error());
  if (uri.serverName.empty()) uri.serverName = uri.host;
  return uri;
}

}  // namespace rabbitmq
