#include "infrastructure/rabbitmq/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>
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

// Parses a whole decimal integer within [lo, hi].
std::optional<long long> ParseInt(std::string_view s, long long lo, long long hi) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (value < lo || value > hi) return std::nullopt;
  return value;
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
    const auto value = ParseInt(port, 0, 65535);
    // Not echoed: a password holding an unescaped "/" ends the authority
    // early, and its first part then stands where the port is read.
    if (!value || port[0] == '-') return Fail("invalid port");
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

// One query setting; the first value of a key counts, except for the
// repeatable "auth_mechanism".
common::Status ApplyQuery(std::string_view key, std::string_view value, bool first,
                          bool& mechanismsGiven, URI& uri) {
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
  if (!first) return {};
  if (key == "heartbeat") {
    const auto v = ParseInt(value, 0, 65535);
    if (!v) return Fail(BadQueryValue(key, value, "a whole number of seconds from 0 to 65535"));
    uri.heartbeatSeconds = static_cast<int>(*v);
  } else if (key == "connection_timeout") {
    const auto v = ParseInt(value, 0, 1LL << 40);
    if (!v) return Fail(BadQueryValue(key, value, "a non-negative number of milliseconds"));
    if (*v != 0) uri.connectionTimeout = std::chrono::milliseconds(*v);
  } else if (key == "channel_max") {
    const auto v = ParseInt(value, 0, 65535);
    if (!v) return Fail(BadQueryValue(key, value, "a number from 0 to 65535"));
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

common::Status ParseQuery(std::string_view query, URI& uri) {
  std::vector<std::string> seen;
  bool mechanismsGiven = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : PercentDecode(pair.substr(eq + 1), true);
    if (!key || !value) return Fail("invalid percent-escape in query");
    const bool first = std::find(seen.begin(), seen.end(), *key) == seen.end();
    if (first) seen.push_back(*key);
    if (auto s = ApplyQuery(*key, *value, first, mechanismsGiven, uri); !s) return s;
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
  url = url.substr(0, url.find('#'));

  auto [scheme, rest] = SplitScheme(url);
  URI uri;
  if (scheme == "amqps") {
    uri.tls = true;
    uri.port = 5671;
  } else if (scheme != "amqp") {
    return Fail("AMQP scheme must be either 'amqp://' or 'amqps://'");
  }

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
