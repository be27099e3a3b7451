/*
 * Builds the access checks from the settings and decides whether a request is admitted. Make sets
 * up just the parts that are asked for, and a part left null or empty means its check is skipped.
 * Admit stops at the first check that refuses and returns a status, a reason for the log and a
 * body for the client. An admitted request instead carries the identity from its token, if tokens
 * are in use.
 */
#include "access/access.hpp"

#include <chrono>

#include "access/connection_access.hpp"
#include "common/log.hpp"

namespace switchboard {
namespace {

namespace http = boost::beast::http;

// Client text in a log line: escaped, and cut short past this many bytes.
constexpr std::size_t kShownClientText = 200;

// Cuts before escaping, so the limit counts the client's bytes and no escape is split: 200 bytes
// are shown whole, 201 as the first 200 and "...".
std::string Shown(std::string_view client_text) {
  if (client_text.size() <= kShownClientText) return Printable(client_text);
  return Printable(client_text.substr(0, kShownClientText)) + "...";
}

Admission Refuse(unsigned status, std::string reason, std::string body, Metric count) {
  Admission refused;
  refused.status = status;
  refused.reason = std::move(reason);
  refused.body = std::move(body) + "\n";
  refused.count = count;
  return refused;
}

}  // namespace

std::variant<std::unique_ptr<Access>, Error> Access::Make(const AccessSettings& settings,
                                                          const Limits& limits) {
  // The proxy_protocol and auth_audience settings do not count here: they matter only along with
  // trusted_proxies and auth_key.
  if (settings.trusted_proxies.empty() && settings.origins.empty() && settings.auth_key.empty() &&
      limits.connections_per_address == 0) {
    return std::unique_ptr<Access>();
  }
  // The constructor is private, so make_unique cannot be used. Access keeps a reference to limits,
  // which must outlive it. On an error below, the unique_ptr frees the half-built object.
  std::unique_ptr<Access> access(new Access(limits));
  if (!settings.trusted_proxies.empty()) {
    auto trusted = TrustedProxies::Parse(settings.trusted_proxies);
    if (auto* e = std::get_if<Error>(&trusted)) return std::move(*e);
    access->trusted_ = std::get<TrustedProxies>(std::move(trusted));
    access->proxy_protocol_ = settings.proxy_protocol;
  }
  if (!settings.origins.empty()) {
    auto origins = OriginList::Parse(settings.origins);
    if (auto* e = std::get_if<Error>(&origins)) return std::move(*e);
    access->origins_ = std::get<OriginList>(std::move(origins));
  }
  if (limits.connections_per_address != 0) {
    access->count_ = std::make_unique<ConnectionCount>(limits.connections_per_address);
  }
  if (!settings.auth_key.empty()) {
    access->keys_ = std::make_unique<JoinKeys>();
    if (Error e = access->keys_->Load(settings.auth_key)) return e;
    access->key_path_ = settings.auth_key;
    access->audience_ = settings.auth_audience;
  }
  return access;
}

Admission Access::Admit(const RequestHead& request, ConnectionAccess* connection) const {
  if (origins_) {
    auto [first, last] = request.equal_range(http::field::origin);
    // A request without an Origin header passes. If the header is repeated, one value that is not
    // allowed is enough to refuse.
    for (auto origin = first; origin != last; ++origin) {
      if (!origins_->Allows(origin->value())) {
        return Refuse(403, "forbidden origin " + Shown(origin->value()),
                      "forbidden: origin not allowed", Metric::rejected_forbidden_origin);
      }
    }
  }
  // Comes after the Origin check, so a forbidden origin takes no slot. A null connection skips the
  // limit.
  if (count_ && connection && !connection->HoldSlot()) {
    Admission refused =
        Refuse(429,
               "too many connections from " + connection->client_text() + " (" +
                   std::to_string(count_->Open(connection->client())) + " open)",
               "too many connections from your address", Metric::rejected_too_many_connections);
    // Set for this refusal alone; the 403 and 401 leave close at its default.
    refused.close = true;
    return refused;
  }
  Admission admitted;
  if (keys_) {
    TokenCheck check = CheckRequestToken(request);
    if (check.failure != TokenFailure::none) {
      // The detail of a failed check goes into the reason only; the client gets just the general
      // failure text.
      return Refuse(401, RefusalReason(check),
                    "unauthorized: " + std::string(TokenFailureText(check.failure)),
                    Metric::rejected_unauthorized);
    }
    // Must come before the next line, which moves the subject away.
    if (!check.subject.empty()) admitted.note = " sub=" + Shown(check.subject);
    admitted.identity = {std::move(check.subject), std::move(check.room)};
  }
  return admitted;
}

bool Access::AllowsOrigin(std::string_view origin) const {
  return !origins_ || origins_->Allows(origin);
}

TokenCheck Access::CheckRequestToken(const RequestHead& request) const {
  auto authorization = request.find(http::field::authorization);
  std::string_view bearer;
  // Without an Authorization header bearer stays empty, and the request target is passed along as
  // well.
  if (authorization != request.end()) bearer = authorization->value();
  std::string token = RequestToken(bearer, request.target());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The key is fetched for each check, so one loaded by a reload counts without building Access
  // again. The time is in whole seconds since the Unix epoch.
  return CheckToken(*keys_->Current(), token, audience_, now, limits_.max_token_bytes);
}

std::string Access::RefusalReason(const TokenCheck& check) {
  std::string reason = "unauthorized: " + std::string(TokenFailureText(check.failure));
  if (!check.detail.empty()) reason += " (" + check.detail + ")";
  return reason;
}

}  // namespace switchboard
