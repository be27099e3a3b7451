/*
 * Finds the URL at the end of each argument and overwrites its password spans in argv itself. url
 * must not point into argv, or the first overwrite would spoil later comparisons.
 */
#include "app/hidden_password.hpp"

#include <cstring>
#include <vector>

#include "signalling/cluster/redis_url.hpp"

namespace switchboard {

void HideRedisPassword(int argc, char** argv, std::string_view url) {
  const std::vector<TextSpan> passwords = RedisUrlPasswordSpans(url);
  if (passwords.empty()) return;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.ends_with(url)) continue;
    const std::size_t start = arg.size() - url.size();
    // Accepts the bare URL (start 0) or one right after '=', as in "-redis=URL".
    if (start != 0 && arg[start - 1] != '=') continue;
    for (const TextSpan& password : passwords)
      std::memset(argv[i] + start + password.offset, '*', password.length);
  }
}

}  // namespace switchboard
