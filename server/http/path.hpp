#pragma once
// Clean form of a request path, for redirecting requests like //play.

#include <string>
#include <string_view>

namespace switchboard {

// The lexically cleaned form of an absolute URL path: a leading "/" added,
// repeated slashes collapsed, "." and ".." elements resolved; a trailing
// slash is kept (except that the root stays "/"). The empty path gives "/".
std::string CleanPath(std::string_view path);

}  // namespace switchboard
