#include "app/options.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <variant>

#include "access/client_address.hpp"
#include "access/origin_list.hpp"
#include "ice/duration.hpp"
#include "ice/turn_credentials.hpp"
#include "signalling/cluster/redis_url.hpp"

namespace switchboard {
namespace {

// Says why a value cannot be used; empty when it can.
using Check = std::string (*)(std::string_view value);

// A listener's "host:port": any host (empty: every interface), a port from
// 1 to 65535 in digits. An empty value is left to the listener (the scheme's
// standard port, or no listener at all).
std::string CheckListenAddress(std::string_view value) {
  if (value.empty()) return {};
  const std::size_t colon = value.rfind(':');
  const std::string_view host = value.substr(0, colon == std::string_view::npos ? 0 : colon);
  if (colon == std::string_view::npos || (host.starts_with('[') && !host.ends_with(']')))
    return "missing port in address";
  const std::string_view port = value.substr(colon + 1);
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || number < 1 ||
      number > 65535)
    return "the port is not a number from 1 to 65535";
  return {};
}

// The URL's error without its "bad redis URL <url>: " lead, which the
// option error line says in its own words.
std::string CheckRedisUrl(std::string_view value) {
  if (value.empty()) return {};
  auto parsed = ParseRedisShards(value);
  const Error* e = std::get_if<Error>(&parsed);
  if (e == nullptr) return {};
  const std::string lead = "bad redis URL " + RedactedRedisUrl(value) + ": ";
  return e->text().starts_with(lead) ? e->text().substr(lead.size()) : e->text();
}

// -redis-heartbeat: long enough for a beat a second and the lease's margin
// of a second, and no longer than an hour (a dead node's ids wait that long).
// Empty: the default.
std::string CheckHeartbeat(std::string_view value) {
  if (value.empty()) return {};
  auto parsed = ParseDuration(value);
  if (std::get_if<Error>(&parsed) != nullptr)
    return "whole seconds from 3s to 1h, such as 10s or 1m30s";
  const auto life = std::get<std::chrono::seconds>(parsed);
  if (life < kMinRedisHeartbeat || life > kMaxRedisHeartbeat) return "not from 3s to 1h";
  return {};
}

// A list of CIDRs for -trusted-proxies.
std::string CheckCidrs(std::string_view value) {
  if (value.empty()) return {};  // none
  auto parsed = TrustedProxies::Parse(value);
  if (auto* e = std::get_if<Error>(&parsed)) return e->text();
  return {};
}

// A list of origins, or "*", for -origins.
std::string CheckOrigins(std::string_view value) {
  if (value.empty()) return {};  // every origin
  auto parsed = OriginList::Parse(value);
  if (auto* e = std::get_if<Error>(&parsed)) return e->text();
  return {};
}

struct OptionDef {
  std::string_view name;
  std::string_view default_value;
  std::string_view help;
  std::string Options::*field;    // a text option
  bool Options::*flag = nullptr;  // a boolean one, instead
  Check check = nullptr;
  std::size_t Options::*number = nullptr;  // a whole number, shown as "int", instead
};

// Kept in ascending order of names: the usage text lists them in this order.
constexpr std::array<OptionDef, 19> kOptions{{
    {"auth-audience", "", "audience that join tokens must name", &Options::auth_audience},
    {"auth-key", "", "file with the key that join tokens are signed with", &Options::auth_key},
    {"cert", "", "wesocker secure server certificate", &Options::cert},
    {"conns-per-ip", "", "open connections allowed per client address", nullptr, nullptr, nullptr,
     &Options::conns_per_ip},
    {"ice-urls", "", "STUN and TURN URLs handed out on /ice, comma-separated", &Options::ice_urls},
    {"key", "", "wesocker secure server key", &Options::key},
    {"metrics", "", "metrics and health listen address", &Options::metrics, nullptr,
     CheckListenAddress},
    {"origins", "", "comma-separated origins allowed to connect, or *", &Options::origins, nullptr,
     CheckOrigins},
    {"proxy-protocol", "", "trusted proxies send a PROXY protocol header first", nullptr,
     &Options::proxy_protocol},
    {"rate", "", "messages a second allowed per session", nullptr, nullptr, nullptr,
     &Options::rate},
    {"redis", "", "redis URL shared by the nodes of one lobby", &Options::redis, nullptr,
     CheckRedisUrl},
    {"redis-heartbeat", kDefaultRedisHeartbeat,
     "life of a node's heartbeat in redis, such as 5s or 30s: longer than a fail-over",
     &Options::redis_heartbeat, nullptr, CheckHeartbeat},
    {"trusted-proxies", "", "comma-separated CIDRs of proxies whose client address is believed",
     &Options::trusted_proxies, nullptr, CheckCidrs},
    {"turn-secret", "", "file holding the secret shared with the TURN servers",
     &Options::turn_secret},
    {"turn-ttl", kDefaultTurnTtl, "life of a TURN credential, such as 90s or 2h30m",
     &Options::turn_ttl},
    {"version", "", "print the version and exit", nullptr, &Options::version},
    {"ws", ":8080", "websocket listen port", &Options::ws, nullptr, CheckListenAddress},
    {"wsaddr", "localhost:12345", "websocket service address", &Options::wsaddr},
    {"wss", ":8443", "wesocker secure listen port", &Options::wss, nullptr, CheckListenAddress},
}};

const OptionDef* FindOption(std::string_view name) {
  for (const auto& def : kOptions) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Double-quoted, with backslash, quote and non-printable bytes escaped.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The spellings of true and false a boolean option takes.
// An empty value is off, as an empty value is for every other option: the
// packaged unit passes each option from a variable that may be empty.
std::optional<bool> ParseBool(std::string_view text) {
  if (text.empty()) return false;
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == yes) return true;
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == no) return false;
  return std::nullopt;
}

// A count: digits only, 0 or more; empty is 0 (off).
std::optional<std::size_t> ParseCount(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ParsedCommandLine Stop(std::string output) {
  ParsedCommandLine result;
  result.run = false;
  result.exit_status = 2;
  result.error_output = std::move(output);
  return result;
}

// What one argument turned out to be.
enum class Step { kOption, kEnd, kHelp, kError };

struct StepResult {
  Step step;
  std::string error;  // for kError: the error line, without line break
};

// Handles args[i] (and its value, if separate), advancing i past what it used.
StepResult ParseOne(const std::vector<std::string>& args, size_t& i, Options& options) {
  const std::string& arg = args[i];
  if (arg.size() < 2 || arg[0] != '-') return {Step::kEnd, {}};
  size_t dashes = 1;
  if (arg[1] == '-') {
    if (arg.size() == 2) {
      ++i;  // a lone "--" is consumed
      return {Step::kEnd, {}};
    }
    dashes = 2;
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return {Step::kError, "bad flag syntax: " + arg};
  }
  std::optional<std::string_view> value;
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  const OptionDef* def = FindOption(name);
  if (def == nullptr) {
    if (name == "h" || name == "help") return {Step::kHelp, {}};
    return {Step::kError, "flag provided but not defined: -" + std::string(name)};
  }
  ++i;
  if (def->flag != nullptr) {
    // A boolean option takes no separate value: "-version", "-version=false".
    std::optional<bool> on = value ? ParseBool(*value) : true;
    if (!on) {
      return {Step::kError, "invalid boolean value " + Quote(*value) + " for -" +
                                std::string(name) + ": parse error"};
    }
    options.*(def->flag) = *on;
    return {Step::kOption, {}};
  }
  if (!value) {
    if (i >= args.size()) return {Step::kError, "flag needs an argument: -" + std::string(name)};
    value = args[i++];
  }
  if (def->number != nullptr) {
    std::optional<std::size_t> count = ParseCount(*value);
    if (!count) {
      return {Step::kError, "invalid value " + Quote(*value) + " for flag -" + std::string(name) +
                                ": not a whole number of 0 or more"};
    }
    options.*(def->number) = *count;
    return {Step::kOption, {}};
  }
  if (def->check != nullptr) {
    if (std::string why = def->check(*value); !why.empty()) {
      const std::string shown =
          def->check == CheckRedisUrl ? RedactedRedisUrl(*value) : std::string(*value);
      return {Step::kError,
              "invalid value " + Quote(shown) + " for flag -" + std::string(name) + ": " + why};
    }
  }
  options.*(def->field) = std::string(*value);
  return {Step::kOption, {}};
}

// Options that are each well-formed may still not fit together.
ParsedCommandLine Checked(const std::string& program, ParsedCommandLine parsed) {
  const Options& o = parsed.options;
  auto ice = ParseIceSettings(o.ice_urls, o.turn_secret, o.turn_ttl);
  if (auto* e = std::get_if<Error>(&ice)) return Stop(e->text() + "\n" + UsageText(program));
  // Options that mean nothing without another.
  if (!o.auth_audience.empty() && o.auth_key.empty()) {
    return Stop("-auth-audience needs -auth-key\n" + UsageText(program));
  }
  if (o.proxy_protocol && o.trusted_proxies.empty()) {
    return Stop("-proxy-protocol needs -trusted-proxies\n" + UsageText(program));
  }
  return parsed;
}

}  // namespace

std::chrono::seconds RedisHeartbeatOf(const Options& options) {
  auto parsed = ParseDuration(options.redis_heartbeat.empty() ? kDefaultRedisHeartbeat
                                                              : options.redis_heartbeat);
  return std::get<std::chrono::seconds>(parsed);  // checked when it was parsed
}

std::string UsageText(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const auto& def : kOptions) {
    const char* kind = def.flag != nullptr ? "" : def.number != nullptr ? " int" : " string";
    text += "  -" + std::string(def.name) + kind + "\n";
    text += "    \t" + std::string(def.help);
    if (!def.default_value.empty()) text += " (default " + Quote(def.default_value) + ")";
    text += "\n";
  }
  return text;
}

ParsedCommandLine ParseCommandLine(const std::string& program,
                                   const std::vector<std::string>& args) {
  ParsedCommandLine result;
  size_t i = 0;
  while (i < args.size()) {
    StepResult step = ParseOne(args, i, result.options);
    switch (step.step) {
      case Step::kOption:
        continue;
      case Step::kEnd:
        i = args.size();
        break;
      case Step::kHelp:
        return Stop(UsageText(program));
      case Step::kError:
        return Stop(step.error + "\n" + UsageText(program));
    }
  }
  if (result.options.version) {
    result.run = false;
    result.output = std::string("switchboard ") + SWITCHBOARD_VERSION + "\n";
    return result;
  }
  return Checked(program, std::move(result));
}

}  // namespace switchboard
