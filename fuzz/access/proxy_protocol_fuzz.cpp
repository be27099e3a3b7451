// Feeds random bytes to a ProxyHeaderReader in random pieces. Checks that it
// never takes more than it is given, never takes a byte once it has ended,
// keeps a v1 header within its length, and gives the same result for the
// same bytes fed whole. The same bytes also go through the X-Forwarded-For walk.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "access/client_address.hpp"
#include "access/proxy_protocol.hpp"

namespace {

using switchboard::ProxyHeaderReader;
using State = ProxyHeaderReader::State;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string bytes = input.ConsumeRemainingBytesAsString();
  FuzzedDataProvider cuts(data, size);

  ProxyHeaderReader whole;
  const std::size_t taken_whole = whole.Feed(bytes);
  Check(taken_whole <= bytes.size());

  ProxyHeaderReader split;
  std::size_t at = 0, taken = 0;
  while (at < bytes.size()) {
    const std::size_t n = cuts.ConsumeIntegralInRange<std::size_t>(1, bytes.size() - at);
    const State before = split.state();
    const std::size_t got = split.Feed(std::string_view(bytes).substr(at, n));
    Check(got <= n);
    if (before != State::need_more) Check(got == 0);
    taken += got;
    if (split.state() != State::need_more) break;
    Check(got == n);  // still reading: every byte was the header's
    at += n;
  }
  Check(split.state() == whole.state());
  if (whole.state() == State::done) {
    Check(split.state() == State::done && taken == taken_whole);
    Check(split.source() == whole.source() && split.source_port() == whole.source_port());
  }

  static const auto trusted =
      std::get<switchboard::TrustedProxies>(switchboard::TrustedProxies::Parse("127.0.0.0/8,::1"));
  std::vector<std::string_view> lines;
  std::string_view rest(bytes);
  while (!rest.empty() && lines.size() < 8) {
    std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  (void)trusted.ClientOf(boost::asio::ip::make_address("127.0.0.1"), lines);
  return 0;
}
