#pragma once
// The command line: -cert, -ice-urls, -key, -metrics, -redis, -redis-heartbeat, -turn-secret,
// -turn-ttl, -ws, -wsaddr and -wss, each taking a text, and -version. A listener address or a
// -redis URL that cannot work is an option error. The access options: -auth-audience, -auth-key,
// -origins and -trusted-proxies (texts), -conns-per-ip and -rate (whole numbers) and the flag
// -proxy-protocol.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace switchboard {

// -redis-heartbeat: how long a node's heartbeat lives in Redis.
inline constexpr std::string_view kDefaultRedisHeartbeat = "5s";
inline constexpr std::chrono::seconds kMinRedisHeartbeat{3};
inline constexpr std::chrono::seconds kMaxRedisHeartbeat{3600};

struct Options {
  std::string auth_audience;     // aud a join token must name; empty: not checked
  std::string auth_key;          // key join tokens are signed with; empty: no tokens
  std::size_t conns_per_ip = 0;  // open connections per client address; 0: no limit
  std::string origins;           // allowed Origin values, or "*"; empty: every Origin
  bool proxy_protocol = false;   // trusted peers send a PROXY protocol header first
  std::size_t rate = 0;          // messages a second per session; 0: no limit
  std::string trusted_proxies;   // CIDRs whose X-Forwarded-For is believed
  std::string cert;              // certificate chain, PEM
  std::string ice_urls;          // STUN and TURN URLs for /ice; empty: no /ice
  std::string key;               // private key, PEM
  std::string metrics;           // metrics and health listener, host:port; empty: none
  std::string redis;             // the lobby's shared store; empty: this process alone
  std::string redis_heartbeat{kDefaultRedisHeartbeat};  // life of this node's heartbeat key
  std::string turn_secret;                 // file holding the secret shared with TURN servers
  std::string turn_ttl = "24h";            // life of a TURN credential
  std::string ws = ":8080";                // plain listener, host:port
  std::string wsaddr = "localhost:12345";  // accepted and listed; nothing reads it
  std::string wss = ":8443";               // TLS listener, host:port
  bool version = false;                    // print the version and exit
};

struct ParsedCommandLine {
  Options options;
  bool run = true;           // false: print `output` and `error_output`, then exit
  int exit_status = 0;       // when !run: 2, or 0 for -version
  std::string output;        // for standard output: the version line
  std::string error_output;  // for standard error: the error line (if any) and the usage text
};

// Parses the arguments after the program's name; `program` is argv[0] as
// invoked, shown in the usage text.
ParsedCommandLine ParseCommandLine(const std::string& program,
                                   const std::vector<std::string>& args);

// -redis-heartbeat's life, its default when empty; `options` as parsed.
std::chrono::seconds RedisHeartbeatOf(const Options& options);

// The usage text, "Usage of <program>:" and two lines per option.
std::string UsageText(const std::string& program);

}  // namespace switchboard
