#include "infrastructure/rabbitmq/tls.h"

#include <amqp_ssl_socket.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace rabbitmq {
namespace {

bool isIPAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

common::Error configError(const std::string& step, const std::string& detail) {
  return common::Error("create TLS config from URI: " + step + ": " + detail);
}

// OpenSSL's last queued error, or `fallback` when it queued none.
std::string openSSLText(const std::string& fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Checks that a file can be read, giving the operating system's reason if not.
common::Status readable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return common::Fail("open " + path + ": " + std::strerror(errno));
  return {};
}

// rabbitmq-c makes the SSL object inside amqp_socket_open and sends the host
// it connects to as the server name. Handshake start is the last moment the
// client hello can still be changed, so the configured name is set there.
void setServerNameAtHandshake(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  SSL* s = const_cast<SSL*>(ssl);
  const auto* name = static_cast<const std::string*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)));
  if (name != nullptr && !isIPAddress(*name)) {
    SSL_set_tlsext_host_name(s, name->c_str());
  }
}

common::Status expectPeerName(SSL_CTX* ctx, const std::string& name) {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = isIPAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  if (ok != 1) return common::Fail("create TLS config from URI: invalid server name");
  return {};
}

}  // namespace

common::Status ConfigureTLS(amqp_socket_t* socket, const URI& uri) {
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  amqp_ssl_socket_set_verify_peer(socket, 1);
  // The name is checked through the context's parameters below, so that
  // "server_name_indication" decides it rather than the host dialled.
  amqp_ssl_socket_set_verify_hostname(socket, 0);

  if (!uri.caCertFile.empty()) {
    if (auto r = readable(uri.caCertFile); !r) {
      return common::Fail(configError("read CA certificate", r.error().message()));
    }
    if (amqp_ssl_socket_set_cacert(socket, uri.caCertFile.c_str()) != AMQP_STATUS_OK) {
      return common::Fail(
          configError("read CA certificate", openSSLText("no certificates in " + uri.caCertFile)));
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return common::Fail(
        configError("load system certificates", openSSLText("trust store unavailable")));
  }

  if (!uri.certFile.empty() && !uri.keyFile.empty()) {
    for (const std::string* path : {&uri.certFile, &uri.keyFile}) {
      if (auto r = readable(*path); !r) {
        return common::Fail(configError("load client certificate", r.error().message()));
      }
    }
    if (amqp_ssl_socket_set_key(socket, uri.certFile.c_str(), uri.keyFile.c_str()) !=
        AMQP_STATUS_OK) {
      return common::Fail(
          configError("load client certificate", openSSLText("certificate and key do not load")));
    }
  }

  if (auto s = expectPeerName(ctx, uri.serverName); !s) return s;
  SSL_CTX_set_app_data(ctx, const_cast<std::string*>(&uri.serverName));
  SSL_CTX_set_info_callback(ctx, setServerNameAtHandshake);
  return {};
}

}  // namespace rabbitmq
