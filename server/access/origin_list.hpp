#pragma once
// The origins whose pages may open a session: exact serialised origins
// ("https://game.example.com", "http://localhost:8000", "null"), or "*" for all.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace switchboard {

class OriginList {
 public:
  // A comma-separated list, or "*".
  static std::variant<OriginList, Error> Parse(std::string_view list);

  bool Allows(std::string_view origin) const;

 private:
  bool any_ = false;
  std::vector<std::string> origins_;
};

}  // namespace switchboard
