#pragma once
// An error value: none on success, otherwise an error carrying a text.
// Functions return it instead of throwing; the caller decides what it means.

#include <optional>
#include <string>
#include <utility>

namespace switchboard {

class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error Make(std::string text) { return Error(std::move(text)); }

  explicit operator bool() const { return text_.has_value(); }
  const std::string& text() const { return *text_; }

 private:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> text_;
};

}  // namespace switchboard
