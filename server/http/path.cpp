#include "http/path.hpp"

#include <vector>

namespace switchboard {
namespace {

// Splits on "/", dropping empty and "." elements and resolving "..": at the
// root a ".." has nothing to remove and is dropped.
std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    start = end + 1;
  }
  return kept;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::string cleaned;
  for (std::string_view element : Elements(path)) {
    cleaned += '/';
    cleaned += element;
  }
  if (cleaned.empty()) return "/";
  if (path.back() == '/') cleaned += '/';
  return cleaned;
}

}  // namespace switchboard
