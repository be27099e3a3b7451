#include "main/options.hpp"

#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

#include "ice/turn_credentials.hpp"

namespace switchboard {
namespace {

struct OptionDef {
  std::string_view name;
  std::string_view default_value;
  std::string_view help;
  std::string Options::*field;
};

// Kept in ascending order of names: the usage text lists them in this order.
constexpr std::array<OptionDef, 10> kOptions{{
    {"cert", "", "wesocker secure server certificate", &Options::cert},
    {"ice-urls", "", "STUN and TURN URLs handed out on /ice, comma-separated", &Options::ice_urls},
    {"key", "", "wesocker secure server key", &Options::key},
    {"metrics", "", "metrics and health listen address", &Options::metrics},
    {"redis", "", "redis URL shared by the nodes of one lobby", &Options::redis},
    {"turn-secret", "", "file holding the secret shared with the TURN servers",
     &Options::turn_secret},
    {"turn-ttl", kDefaultTurnTtl, "life of a TURN credential, such as 90s or 2h30m",
     &Options::turn_ttl},
    {"ws", ":8080", "websocket listen port", &Options::ws},
    {"wsaddr", "localhost:12345", "websocket service address", &Options::wsaddr},
    {"wss", ":8443", "wesocker secure listen port", &Options::wss},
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
  if (!value) {
    if (i >= args.size()) return {Step::kError, "flag needs an argument: -" + std::string(name)};
    value = args[i++];
  }
  options.*(def->field) = std::string(*value);
  return {Step::kOption, {}};
}

// Options that are each well-formed may still not fit together.
ParsedCommandLine Checked(const std::string& program, ParsedCommandLine parsed) {
  const Options& o = parsed.options;
  auto ice = ParseIceSettings(o.ice_urls, o.turn_secret, o.turn_ttl);
  if (auto* e = std::get_if<Error>(&ice)) return Stop(e->text() + "\n" + UsageText(program));
  return parsed;
}

}  // namespace

std::string UsageText(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const auto& def : kOptions) {
    text += "  -" + std::string(def.name) + " string\n";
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
        return Checked(program, std::move(result));
      case Step::kHelp:
        return Stop(UsageText(program));
      case Step::kError:
        return Stop(step.error + "\n" + UsageText(program));
    }
  }
  return Checked(program, std::move(result));
}

}  // namespace switchboard
