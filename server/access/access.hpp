#pragma once
// Who may open a session, and from where: the Origin allow-list, the
// per-address connection limit, signed join tokens and the proxies whose
// word on the client's address is believed. Made once at start-up from the
// options; with none of them given there is no Access at all and the server
// serves as without this layer.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "access/admission.hpp"
#include "access/client_address.hpp"
#include "access/connection_count.hpp"
#include "access/join_token.hpp"
#include "access/origin_list.hpp"
#include "common/error.hpp"
#include "common/limits.hpp"

namespace switchboard {

class ConnectionAccess;

struct AccessSettings {
  std::string trusted_proxies;  // CIDRs; empty: no proxy is trusted
  bool proxy_protocol = false;  // trusted peers send a PROXY header first
  std::string origins;          // empty: every Origin
  std::string auth_key;         // path of the key; empty: no token asked for
  std::string auth_audience;    // empty: aud not checked
};

using RequestHead = boost::beast::http::request_header<>;

class Access {
 public:
  // None when nothing is asked for. A key that does not load is an error.
  static std::variant<std::unique_ptr<Access>, Error> Make(const AccessSettings& settings,
                                                           const Limits& limits);

  const TrustedProxies& trusted() const { return trusted_; }
  bool proxy_protocol() const { return proxy_protocol_; }
  // Null when connections per address are not limited.
  ConnectionCount* count() const { return count_.get(); }
  // Null when no token is asked for; reloaded on SIGHUP.
  JoinKeys* keys() const { return keys_.get(); }
  const std::string& key_path() const { return key_path_; }

  // The checks for a request on the WebSocket route, in this order: the
  // Origin, the connection's slot for its client, the token.
  Admission Admit(const RequestHead& request, ConnectionAccess* connection) const;

  // The Origin check alone: true without -origins.
  bool AllowsOrigin(std::string_view origin) const;
  bool checks_origins() const { return origins_.has_value(); }
  // The token check alone, for other routes that need a token (keys() not null).
  TokenCheck CheckRequestToken(const RequestHead& request) const;
  // What the log says of a refused token: "unauthorized: token expired (...)".
  static std::string RefusalReason(const TokenCheck& check);

 private:
  Access(const Limits& limits) : limits_(limits) {}

  const Limits& limits_;
  TrustedProxies trusted_;
  bool proxy_protocol_ = false;
  std::optional<OriginList> origins_;
  std::unique_ptr<ConnectionCount> count_;
  std::unique_ptr<JoinKeys> keys_;
  std::string key_path_;
  std::string audience_;
};

}  // namespace switchboard
