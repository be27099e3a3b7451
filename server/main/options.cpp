/*
 * Turns the command-line arguments into an Options value, or into a text to print and an exit
 * status when the process should not start. The table kOptions drives both sides: parsing finds an
 * option's target field and check in it, and the usage text is generated from it. ParseCommandLine
 * steps through the arguments with ParseOne, which stores one value at a time, and looks for
 * options lacking their companion only once the options have ended. Nothing is printed here; the
 * caller gets the text.
 */
#include "main/options.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <variant>

#include "access/client_address.hpp"
#include "access/origin_list.hpp"

namespace switchboard {
namespace {

// A text, a whole number (shown as "int") or a flag (which takes no separate value).
using OptionField = std::variant<std::string Options::*, std::size_t Options::*, bool Options::*>;

// Checks a text option's value; an error is the reason it is refused.
using ValueCheck = Error (*)(std::string_view value);

// The parsed list is thrown away: only the verdict counts here, and the option keeps its original
// text. An empty Error means the value is accepted.
Error CheckCidrs(std::string_view value) {
  auto parsed = TrustedProxies::Parse(value);
  if (auto* e = std::get_if<Error>(&parsed)) return std::move(*e);
  return {};
}

Error CheckOrigins(std::string_view value) {
  auto parsed = OriginList::Parse(value);
  if (auto* e = std::get_if<Error>(&parsed)) return std::move(*e);
  return {};
}

struct OptionDef {
  std::string_view name;
  // Shown in the usage text only. Parsing never reads it: an option that is not given keeps the
  // value Options starts with, so change both together.
  std::string_view default_value;
  std::string_view help;
  // The kind of member pointer held here decides how ParseOne reads the value.
  OptionField field;
  // Consulted for text options only; null accepts every text.
  ValueCheck check = nullptr;
};

// Kept in ascending order of names: the usage text lists them in this order.
constexpr std::array<OptionDef, 14> kOptions{{
    {"auth-audience", "", "audience that join tokens must name", &Options::auth_audience},
    {"auth-key", "", "file with the key that join tokens are signed with", &Options::auth_key},
    {"cert", "", "wesocker secure server certificate", &Options::cert},
    {"conns-per-ip", "", "open connections allowed per client address", &Options::conns_per_ip},
    {"key", "", "wesocker secure server key", &Options::key},
    {"metrics", "", "metrics and health listen address", &Options::metrics},
    {"origins", "", "comma-separated origins allowed to connect, or *", &Options::origins,
     CheckOrigins},
    {"proxy-protocol", "", "trusted proxies send a PROXY protocol header first",
     &Options::proxy_protocol},
    {"rate", "", "messages a second allowed per session", &Options::rate},
    {"redis", "", "redis URL shared by the nodes of one lobby", &Options::redis},
    {"trusted-proxies", "", "comma-separated CIDRs of proxies whose client address is believed",
     &Options::trusted_proxies, CheckCidrs},
    {"ws", ":8080", "websocket listen port", &Options::ws},
    {"wsaddr", "localhost:12345", "websocket service address", &Options::wsaddr},
    {"wss", ":8443", "wesocker secure listen port", &Options::wss},
}};

// Matches these exact spellings, so "yes" or "tRUE" gives nullopt, which ParseOne reports as an
// error rather than taking it as false.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

std::optional<std::size_t> ParseCount(std::string_view text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12x" stops before its end, "-1" and "+5" do not start with a
  // digit, and a number too large for size_t sets ec.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const OptionDef* FindOption(std::string_view name) {
  for (const auto& def : kOptions) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// Double-quoted, with backslash, quote and non-printable bytes escaped.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed; the range test
  // and the two-digit hex below rely on it.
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
          // Room for a backslash, "x", two hex digits and the terminating null.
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

// Used for help as well as for errors, so asking for help also ends with status 2.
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
  // An empty argument, a lone "-" or a plain word ends the options and is not consumed.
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
  // Only the first "=" splits: "-redis=a=b" gives the value "a=b". With "-ws=" the value is
  // present but empty, so the next argument is not taken for it.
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
  if (auto* flag = std::get_if<bool Options::*>(&def->field)) {
    // A bare flag means true. In "-proxy-protocol false" the second word is not its value: the
    // flag is set, and "false" then ends the options.
    std::optional<bool> on = value ? ParseBool(*value) : true;
    if (!on) {
      return {Step::kError, "invalid boolean value " + Quote(*value) + " for -" +
                                std::string(name) + ": parse error"};
    }
    // get_if returns a pointer to the member pointer, hence the two stars.
    options.** flag = *on;
    return {Step::kOption, {}};
  }
  if (!value) {
    if (i >= args.size()) return {Step::kError, "flag needs an argument: -" + std::string(name)};
    // The next argument is taken whatever it looks like: "-ws -rate" sets ws to "-rate".
    value = args[i++];
  }
  if (auto* number = std::get_if<std::size_t Options::*>(&def->field)) {
    std::optional<std::size_t> count = ParseCount(*value);
    if (!count) {
      return {Step::kError, "invalid value " + Quote(*value) + " for flag -" + std::string(name) +
                                ": not a whole number of 0 or more"};
    }
    options.** number = *count;
    return {Step::kOption, {}};
  }
  if (def->check) {
    // Checked before the assignment, so a refused value never reaches the options.
    if (Error e = def->check(*value)) {
      return {Step::kError, "invalid value " + Quote(*value) + " for flag -" + std::string(name) +
                                ": " + e.text()};
    }
  }
  options.*std::get<std::string Options::*>(def->field) = std::string(*value);
  return {Step::kOption, {}};
}

// Options that mean nothing without another.
std::string MissingCompanion(const Options& options) {
  // Judged on the finished options, so the order in which the two were given does not matter. An
  // empty result means nothing is missing.
  if (!options.auth_audience.empty() && options.auth_key.empty()) {
    return "-auth-audience needs -auth-key";
  }
  if (options.proxy_protocol && options.trusted_proxies.empty()) {
    return "-proxy-protocol needs -trusted-proxies";
  }
  return {};
}

}  // namespace

std::string UsageText(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const auto& def : kOptions) {
    const char* kind = std::holds_alternative<bool Options::*>(def.field)          ? ""
                       : std::holds_alternative<std::size_t Options::*>(def.field) ? " int"
                                                                                   : " string";
    text += "  -" + std::string(def.name) + kind + "\n";
    text += "    \t" + std::string(def.help);
    // For ws this gives: (default ":8080").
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
        // Goes on with the outer loop. ParseOne has moved i past the option, so the loop always
        // advances; an option given twice keeps its last value.
        continue;
      case Step::kEnd:
        // Arguments from here on are ignored, even those that look like options.
        if (std::string missing = MissingCompanion(result.options); !missing.empty()) {
          return Stop(missing + "\n" + UsageText(program));
        }
        return result;
      case Step::kHelp:
        return Stop(UsageText(program));
      case Step::kError:
        return Stop(step.error + "\n" + UsageText(program));
    }
  }
  // Reached when every argument was an option or an option's value, or when there were none.
  if (std::string missing = MissingCompanion(result.options); !missing.empty()) {
    return Stop(missing + "\n" + UsageText(program));
  }
  return result;
}

}  // namespace switchboard
