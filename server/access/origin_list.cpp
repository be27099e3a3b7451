/*
 * Turns a comma-separated list into exact origin strings and matches against them. Parse trims
 * each item and lets IsOrigin check its shape, and one bad item refuses the whole list. A lone "*"
 * stores no strings but sets any_, which Allows tests first.
 */
#include "access/origin_list.hpp"

#include <algorithm>
#include <cctype>

namespace switchboard {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// scheme "://" host [":" port], with nothing after: what a browser sends.
bool IsOrigin(std::string_view text) {
  if (text == "null") return true;
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return false;
  for (char c : text.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  std::string_view authority = text.substr(sep + 3);
  if (authority.empty()) return false;
  return std::all_of(authority.begin(), authority.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != '/' && c != '?' && c != '#' && c != ',' && c != '@';
  });
}

}  // namespace

std::variant<OriginList, Error> OriginList::Parse(std::string_view list) {
  OriginList origins;
  if (Trim(list) == "*") {
    origins.any_ = true;
    return origins;
  }
  for (;;) {
    std::size_t comma = list.find(',');
    // Without a comma, substr takes the rest. An empty item, between two commas or after the last
    // one, has no "://" and is refused.
    std::string_view item = Trim(list.substr(0, comma));
    if (!IsOrigin(item)) {
      return Error::Make("not an origin (scheme://host[:port], \"null\" or a lone \"*\"): \"" +
                         std::string(item) + "\"");
    }
    origins.origins_.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return origins;
}

// Compares byte for byte, so letter case and an explicit ":443" matter.
bool OriginList::Allows(std::string_view origin) const {
  return any_ || std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

}  // namespace switchboard
