// loadgen: a multi-threaded WebSocket load generator for signalling servers.
//
// Each generator thread runs an io_context of its own and owns a share of the
// connections, so the hot path takes no locks. Workloads:
//
//   relay  P pairs; A sends B an offer ("O", payload an object holding an SDP-like
//          text), B answers A ("A"); W offers in flight per pair; D seconds per
//          window. Reports relayed messages per second, round-trip percentiles,
//          the server's CPU seconds (from /proc) and messages per server CPU-second.
//   idle   C upgraded connections that do not join; time to open them and the
//          server's RSS per connection.
//   lobby  N clients join one after another; time until every client holds all
//          its "N" messages, messages moved per second, the server's peak RSS.
//   joins  clients join at a steady rate (--join-rate per second for D seconds)
//          and stay; the time from sending "J" to receiving "I".
//   rooms  R rooms of K members (--rooms, --members; rooms r0 .. r{R-1}, named in
//          the query): every client sends "J" as soon as it is upgraded; the time
//          until every member holds its id and its K-1 "N", the server's RSS per
//          joined member; then each window of the relay workload, every member
//          keeping W offers in flight to the others of its room in turn (each
//          answered by its target), the same figures as relay. --room-first F
//          names them r<F> .. r<F+R-1> instead, so that several generators can
//          share one lobby; --hold-until PATH waits, once every member is joined,
//          until PATH exists (a script reads the servers' memory meanwhile).
//
// Several nodes serving one lobby: --ports P1,P2,... puts client i on port
// i mod k (so the two clients of a pair land on different nodes), and
// --extra-pids adds the CPU of further processes (the other nodes, Redis) to
// the server's. In the rooms workload, member j of room r is client r*K+j;
// --room-weights W1,W2,... puts whole rooms on the nodes in those proportions
// instead (room r on the node whose share of r mod (W1+W2+...) it falls in), and
// --probe CMD runs a shell command once every member is joined and after each
// relay window, its output (one JSON value) going into the JSON line.
//
// Protocols: "sb" (mtype/id/payload envelopes, joined with "J") and "peer"
// (type/dst/src/payload messages, the id chosen by the client in the URL).
//
// The upgrade goes through Beast's HTTP layer (over TCP or TLS); the frames are
// then read and written by hand, see ConnT::ReadLoop.
//
// Output: one JSON line per run on stdout, and a readable line starting "# ".

#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "loadgen: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

// ---------------------------------------------------------------- options

enum class Proto { kSb, kPeer };
enum class Workload { kRelay, kIdle, kLobby, kJoins, kRooms };

struct Options {
  Workload workload = Workload::kRelay;
  Proto proto = Proto::kSb;
  std::string label = "server";
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  bool tls = false;
  std::string path;  // default depends on the protocol
  int threads = 0;   // 0: one per CPU this process may run on
  int pairs = 100;
  std::vector<int> windows{8};
  double duration = 5.0;
  int payload_bytes = 1500;
  int conns = 19000;
  int lobby = 1000;
  int connect_parallel = 256;
  int src_addrs = 1;  // spread sources over 127.0.0.1 .. 127.0.0.<n>
  double setup_timeout = 180.0;
  double settle = 1.0;  // idle: seconds to wait before reading the RSS
  int server_pid = 0;
  std::string extra;              // extra JSON members, passed through verbatim
  std::vector<int> ports;         // client i connects to ports[i % size]; empty: port
  std::vector<int> extra_pids;    // their CPU counts as the server's too
  double join_rate = 100;         // joins: joins per second
  int rooms = 5000;               // rooms: how many rooms
  int members = 4;                // rooms: members of each room
  std::vector<int> room_weights;  // rooms: whole rooms per node in these proportions
  std::string probe;              // rooms: a shell command whose output joins the JSON
  int room_first = 0;             // rooms: the first room's number
  std::string hold_until;         // rooms: once joined, wait until this file exists
};

std::vector<int> ParseIntList(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
  return out;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--workload") {
      std::string w = val();
      if (w == "relay")
        o.workload = Workload::kRelay;
      else if (w == "idle")
        o.workload = Workload::kIdle;
      else if (w == "lobby")
        o.workload = Workload::kLobby;
      else if (w == "joins")
        o.workload = Workload::kJoins;
      else if (w == "rooms")
        o.workload = Workload::kRooms;
      else
        Die("unknown workload " + w);
    } else if (a == "--proto") {
      std::string p = val();
      if (p == "sb")
        o.proto = Proto::kSb;
      else if (p == "peer")
        o.proto = Proto::kPeer;
      else
        Die("unknown protocol " + p);
    } else if (a == "--label")
      o.label = val();
    else if (a == "--host")
      o.host = val();
    else if (a == "--port")
      o.port = static_cast<uint16_t>(std::stoi(val()));
    else if (a == "--tls")
      o.tls = true;
    else if (a == "--path")
      o.path = val();
    else if (a == "--threads")
      o.threads = std::stoi(val());
    else if (a == "--pairs")
      o.pairs = std::stoi(val());
    else if (a == "--windows")
      o.windows = ParseIntList(val());
    else if (a == "--duration")
      o.duration = std::stod(val());
    else if (a == "--payload-bytes")
      o.payload_bytes = std::stoi(val());
    else if (a == "--conns")
      o.conns = std::stoi(val());
    else if (a == "--lobby")
      o.lobby = std::stoi(val());
    else if (a == "--connect-parallel")
      o.connect_parallel = std::stoi(val());
    else if (a == "--src-addrs")
      o.src_addrs = std::stoi(val());
    else if (a == "--setup-timeout")
      o.setup_timeout = std::stod(val());
    else if (a == "--settle")
      o.settle = std::stod(val());
    else if (a == "--server-pid")
      o.server_pid = std::stoi(val());
    else if (a == "--extra")
      o.extra = val();
    else if (a == "--ports") {
      o.ports = ParseIntList(val());
      if (!o.ports.empty()) o.port = static_cast<uint16_t>(o.ports.front());
    } else if (a == "--extra-pids")
      o.extra_pids = ParseIntList(val());
    else if (a == "--join-rate")
      o.join_rate = std::stod(val());
    else if (a == "--rooms")
      o.rooms = std::stoi(val());
    else if (a == "--members")
      o.members = std::stoi(val());
    else if (a == "--room-weights")
      o.room_weights = ParseIntList(val());
    else if (a == "--probe")
      o.probe = val();
    else if (a == "--room-first")
      o.room_first = std::stoi(val());
    else if (a == "--hold-until")
      o.hold_until = val();
    else
      Die("unknown option " + a);
  }
  if (o.port == 0) Die("--port is required");
  if (o.path.empty()) o.path = o.proto == Proto::kSb ? "/play" : "/peerjs";
  if (o.threads <= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    o.threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  if (o.workload == Workload::kLobby && o.proto == Proto::kPeer) Die("lobby needs the sb protocol");
  if (o.workload == Workload::kJoins && o.proto == Proto::kPeer) Die("joins needs the sb protocol");
  if (o.join_rate <= 0) Die("--join-rate must be positive");
  if (o.workload == Workload::kRooms) {
    if (o.proto == Proto::kPeer) Die("rooms needs the sb protocol");
    if (o.rooms < 1 || o.members < 2) Die("rooms needs --rooms >= 1 and --members >= 2");
    if (o.room_first < 0) Die("--room-first must not be negative");
    if (!o.room_weights.empty() && o.room_weights.size() != std::max<size_t>(1, o.ports.size()))
      Die("--room-weights needs one weight per port");
    for (int w : o.room_weights)
      if (w < 0) Die("--room-weights must not be negative");
  }
  if (o.src_addrs < 1 || o.src_addrs > 250) Die("--src-addrs must be 1..250");
  return o;
}

int AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// ---------------------------------------------------------------- /proc

struct ProcSample {
  double cpu_s = 0;  // user + system
  long rss_kb = 0;
  long hwm_kb = 0;
};

ProcSample ReadProc(int pid) {
  ProcSample s;
  if (pid <= 0) return s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // Fields after the command name, which is in parentheses and may hold spaces.
    auto close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    s.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kb = std::atol(line.c_str() + 6);
  }
  return s;
}

// CPU of the server's process and of every --extra-pids one: each whole, and
// each of its threads (one thread near a CPU-second per second is a limit).
struct CpuSnapshot {
  std::vector<int> pids;
  std::vector<double> total;                   // per process
  std::vector<std::map<int, double>> threads;  // per process: thread id -> CPU seconds
  std::vector<double> waited;  // per process: seconds its threads were ready but not running
};

double TicksToSeconds(const std::string& stat_line) {
  auto close = stat_line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat_line.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stoull(field);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Seconds the threads of a process have waited for a CPU while ready to run
// (the second field of each thread's schedstat): high on an oversubscribed machine.
double RunQueueWait(int pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(e.path() / "schedstat");
    unsigned long long on_cpu = 0, waiting = 0;
    if (stat >> on_cpu >> waiting) sum += static_cast<double>(waiting) / 1e9;
  }
  return sum;
}

std::map<int, double> ThreadCpu(int pid) {
  std::map<int, double> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (std::getline(stat, line))
      out[std::atoi(e.path().filename().c_str())] = TicksToSeconds(line);
  }
  return out;
}

CpuSnapshot SnapCpu(const Options& o) {
  CpuSnapshot s;
  std::vector<int> pids{o.server_pid};
  pids.insert(pids.end(), o.extra_pids.begin(), o.extra_pids.end());
  s.pids = pids;
  for (int pid : pids) {
    s.total.push_back(ReadProc(pid).cpu_s);
    s.threads.push_back(pid > 0 ? ThreadCpu(pid) : std::map<int, double>{});
    s.waited.push_back(pid > 0 ? RunQueueWait(pid) : 0);
  }
  return s;
}

// What each process, its busiest thread and its main thread (where a server
// runs its own tasks) spent between two snapshots, and how long its threads
// waited for a CPU.
struct CpuSpent {
  std::vector<double> total;
  std::vector<double> top_thread;
  std::vector<double> main_thread;
  std::vector<double> waited;
  std::vector<std::vector<double>> busiest;  // per process: its busiest threads, most first

  double Extra() const {
    double sum = 0;
    for (size_t i = 1; i < total.size(); ++i) sum += total[i];
    return sum;
  }

  // ",\"pid_cpu_s\":[...],\"pid_top_thread_cpu_s\":[...],...", the server first.
  std::string Json() const {
    auto list = [](const std::vector<double>& v) {
      std::string s = "[";
      char b[32];
      for (size_t i = 0; i < v.size(); ++i) {
        std::snprintf(b, sizeof b, "%s%.2f", i ? "," : "", v[i]);
        s += b;
      }
      return s + "]";
    };
    auto lists = [&list](const std::vector<std::vector<double>>& v) {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + list(v[i]);
      return s + "]";
    };
    return ",\"pid_cpu_s\":" + list(total) + ",\"pid_top_thread_cpu_s\":" + list(top_thread) +
           ",\"pid_main_thread_cpu_s\":" + list(main_thread) +
           ",\"pid_runqueue_wait_s\":" + list(waited) + ",\"pid_threads_cpu_s\":" + lists(busiest);
  }
};

CpuSpent Between(const CpuSnapshot& a, const CpuSnapshot& b) {
  CpuSpent d;
  for (size_t i = 0; i < a.total.size(); ++i) {
    d.total.push_back(b.total[i] - a.total[i]);
    double top = 0, main = 0;
    std::vector<double> spent_by_thread;
    for (const auto& [tid, cpu] : b.threads[i]) {
      auto was = a.threads[i].find(tid);
      double spent = cpu - (was == a.threads[i].end() ? 0.0 : was->second);
      top = std::max(top, spent);
      if (tid == a.pids[i]) main = spent;
      spent_by_thread.push_back(spent);
    }
    std::sort(spent_by_thread.rbegin(), spent_by_thread.rend());
    spent_by_thread.resize(std::min<size_t>(spent_by_thread.size(), 4));
    d.busiest.push_back(std::move(spent_by_thread));
    d.top_thread.push_back(top);
    d.main_thread.push_back(main);
    d.waited.push_back(b.waited[i] - a.waited[i]);
  }
  return d;
}

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------- state

// A Sec-WebSocket-Key: the base64 form of 16 pseudo-random bytes.
std::string WebSocketKey(int index) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint64_t x = 0x243f6a8885a308d3ull ^ (static_cast<uint64_t>(index) + 1) * 0x9e3779b97f4a7c15ull;
  std::string out;
  for (int i = 0; i < 21; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out.push_back(digits[x & 63]);
  }
  out += "A==";  // the last six bits hold the final two bits of byte 16 and four zero bits
  return out;
}

// A member (rooms) both offers to the others of its room and answers them.
enum class Role { kNone, kOfferer, kAnswerer, kMember };

struct alignas(64) ThreadStats {
  std::atomic<int64_t> opened{0};
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> ready{0};    // joined (sb: got "I") or opened (peer: got OPEN)
  std::atomic<int64_t> settled{0};  // holds all its "N" messages
  std::atomic<int64_t> last_settle_ns{0};
  std::atomic<int64_t> received{0};   // every message received
  std::atomic<int64_t> in_window{0};  // relayed messages received inside the window
  std::atomic<int64_t> inflight{0};   // offers whose answer has not come back
  std::atomic<int64_t> errors{0};
  std::vector<int64_t> rtt_ns;  // touched only by the owning thread until collected
};

struct Worker;

struct Run {
  Options opt;
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<bool> relay_on{false};
  std::atomic<int64_t> t0_ns{0};
  std::atomic<int64_t> tend_ns{0};
  int expected_n = 0;  // "N" messages each client must hold to be settled
  bool sequential_join = false;
  bool join_on_open = false;  // every client sends "J" once upgraded (rooms)
  std::string join_msg;       // a prebuilt frame
  // rooms: an "O" and an "A" to each id, the same frame for every room
  std::map<int64_t, std::unique_ptr<std::string>> offer_to, answer_to;
};

class Conn;

// A final client frame (text unless told), masked with the given key.
std::string ClientFrame(const std::string& payload, uint32_t key, unsigned char opcode = 0x1);
uint32_t MaskKey(uint64_t seed);

struct Worker {
  asio::io_context ioc{1};
  std::thread thread;
  ThreadStats stats;
  std::vector<Conn*> conns;
};

// Finds `"key":"` in the first bytes of a message and returns what follows.
std::string_view FieldAfter(std::string_view msg, std::string_view key, size_t window = 64) {
  std::string_view head = msg.substr(0, std::min(msg.size(), window));
  auto at = head.find(key);
  if (at == std::string_view::npos) return {};
  return msg.substr(at + key.size());
}

uint16_t PortOf(const Options& o, int index) {
  if (o.ports.empty()) return o.port;
  return static_cast<uint16_t>(o.ports[static_cast<size_t>(index) % o.ports.size()]);
}

class Conn {
 public:
  Conn(Run& run, Worker& worker, int index) : run_(run), worker_(worker), index_(index) {}
  virtual ~Conn() = default;

  virtual asio::awaitable<bool> Open() = 0;
  virtual void Kick() = 0;

  void Send(const std::string* msg) {
    out_.push_back(msg);
    Kick();
  }

  // Sends the join; only used by the sb protocol.
  void Join() { Send(&run_.join_msg); }

  void StartWindow(int window) {
    if (role_ == Role::kMember) {
      for (int i = 0; i < window; ++i) SendRoomOffer();
      return;
    }
    if (role_ != Role::kOfferer) return;
    for (int i = 0; i < window; ++i) SendOffer();
  }

  // The next offer goes to the next of the others, in turn.
  void SendRoomOffer() {
    PeerSlot& peer = peers_[next_peer_];
    next_peer_ = (next_peer_ + 1) % peers_.size();
    peer.sent_ns.push_back(NowNs());
    worker_.stats.inflight.fetch_add(1, std::memory_order_relaxed);
    Send(peer.offer);
  }

  void SendOffer() {
    sent_ns_.push_back(NowNs());
    worker_.stats.inflight.fetch_add(1, std::memory_order_relaxed);
    Send(offer_);
  }

  void OnMessage(std::string_view msg) {
    ThreadStats& st = worker_.stats;
    st.received.fetch_add(1, std::memory_order_relaxed);
    if (run_.opt.proto == Proto::kSb) {
      std::string_view t = FieldAfter(msg, R"("mtype":")", 16);
      if (t.size() < 2 || t[1] != '"') {  // a multi-letter type
        if (t.substr(0, 4) != "echo") st.errors.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (role_ == Role::kMember && (t[0] == 'O' || t[0] == 'A')) return OnRoomRelay(t[0], msg);
      switch (t[0]) {
        case 'O':
          return OnOffer();
        case 'A':
          return OnAnswer();
        case 'N':
          return OnNotification();
        case 'I':
          return OnId(msg);
        case 'J':
          return;
        case 'D':
          return;
        default:
          st.errors.fetch_add(1, std::memory_order_relaxed);
          return;
      }
    } else {
      std::string_view t = FieldAfter(msg, R"("type":")", 16);
      if (t.substr(0, 6) == "OFFER\"") return OnOffer();
      if (t.substr(0, 7) == "ANSWER\"") return OnAnswer();
      if (t.substr(0, 5) == "OPEN\"") {
        st.ready.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      st.errors.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void OnOffer() {
    if (role_ != Role::kAnswerer) {
      worker_.stats.errors.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    CountRelayed();
    Send(answer_);
  }

  void OnAnswer() {
    ThreadStats& st = worker_.stats;
    if (role_ != Role::kOfferer || sent_ns_.empty()) {
      st.errors.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    int64_t now = NowNs();
    int64_t sent = sent_ns_.front();
    sent_ns_.pop_front();
    st.inflight.fetch_sub(1, std::memory_order_relaxed);
    int64_t t0 = run_.t0_ns.load(std::memory_order_relaxed);
    int64_t tend = run_.tend_ns.load(std::memory_order_relaxed);
    if (now < tend) {
      st.in_window.fetch_add(1, std::memory_order_relaxed);
      if (sent >= t0) st.rtt_ns.push_back(now - sent);
    }
    if (run_.relay_on.load(std::memory_order_relaxed) && now < tend) SendOffer();
  }

  // A relay inside a room: stamped with the sender's id, which says whom to
  // answer (an offer) or which offer came back (an answer: each peer answers
  // in order, so its oldest offer).
  void OnRoomRelay(char type, std::string_view msg) {
    ThreadStats& st = worker_.stats;
    std::string_view rest = FieldAfter(msg, R"("id":)", 32);
    int64_t from = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), from);
    auto peer = std::find_if(peers_.begin(), peers_.end(),
                             [from](const PeerSlot& p) { return p.id == from; });
    if (peer == peers_.end()) {
      st.errors.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (type == 'O') {
      CountRelayed();
      Send(peer->answer);
      return;
    }
    if (peer->sent_ns.empty()) {
      st.errors.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    int64_t now = NowNs();
    int64_t sent = peer->sent_ns.front();
    peer->sent_ns.pop_front();
    st.inflight.fetch_sub(1, std::memory_order_relaxed);
    int64_t t0 = run_.t0_ns.load(std::memory_order_relaxed);
    int64_t tend = run_.tend_ns.load(std::memory_order_relaxed);
    if (now < tend) {
      st.in_window.fetch_add(1, std::memory_order_relaxed);
      if (sent >= t0) st.rtt_ns.push_back(now - sent);
    }
    if (run_.relay_on.load(std::memory_order_relaxed) && now < tend) SendRoomOffer();
  }

  void CountRelayed() {
    int64_t now = NowNs();
    if (now >= run_.t0_ns.load(std::memory_order_relaxed) &&
        now < run_.tend_ns.load(std::memory_order_relaxed))
      worker_.stats.in_window.fetch_add(1, std::memory_order_relaxed);
  }

  void OnNotification() {
    if (++n_count_ == run_.expected_n && net_id_ != 0) MarkSettled();
  }

  void MarkSettled() {
    ThreadStats& st = worker_.stats;
    int64_t now = NowNs();
    int64_t prev = st.last_settle_ns.load(std::memory_order_relaxed);
    if (now > prev) st.last_settle_ns.store(now, std::memory_order_relaxed);
    st.settled.fetch_add(1, std::memory_order_relaxed);
  }

  void OnId(std::string_view msg) {
    std::string_view rest = FieldAfter(msg, R"("id":)", 32);
    int64_t id = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (id <= 0) {
      worker_.stats.errors.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    bool first = net_id_ == 0;
    net_id_ = id;
    if (!first) return;
    if (join_sent_ns_ != 0) join_ns_ = NowNs() - join_sent_ns_;
    worker_.stats.ready.fetch_add(1, std::memory_order_relaxed);
    if (n_count_ >= run_.expected_n) MarkSettled();
    if (next_ != nullptr) {
      Conn* next = next_;
      asio::post(next->worker_.ioc, [next] { next->Join(); });
    }
  }

  Run& run_;
  Worker& worker_;
  int index_;
  Role role_ = Role::kNone;
  const std::string* offer_ = nullptr;
  const std::string* answer_ = nullptr;
  Conn* next_ = nullptr;  // joins once this one holds its id
  uint16_t port_ = 0;     // the server's port this client connects to
  int room_ = -1;         // rooms: joins room "r<room_>"
  struct PeerSlot {
    int64_t id = 0;
    const std::string* offer = nullptr;   // an "O" to it
    const std::string* answer = nullptr;  // an "A" to it
    std::deque<int64_t> sent_ns;          // offers to it not yet answered
  };
  std::vector<PeerSlot> peers_;  // rooms: the others of its room
  size_t next_peer_ = 0;
  int64_t net_id_ = 0;
  std::string peer_id_;
  int n_count_ = 0;
  int64_t join_sent_ns_ = 0;  // joins: when this client sent its "J"
  int64_t join_ns_ = 0;       // joins: from then until its "I"

 protected:
  std::vector<const std::string*> out_;
  std::vector<asio::const_buffer> batch_;
  std::deque<int64_t> sent_ns_;
  bool writing_ = false;
  bool dead_ = false;
};

// Stream: tcp::socket or ssl::stream<tcp::socket>.
template <class Stream>
class ConnT final : public Conn {
 public:
  template <class... Args>
  ConnT(Run& run, Worker& worker, int index, Args&&... args)
      : Conn(run, worker, index), stream_(std::forward<Args>(args)...) {}

  tcp::socket& Socket() {
    if constexpr (std::is_same_v<Stream, tcp::socket>)
      return stream_;
    else
      return stream_.next_layer();
  }

  // TCP connect, TLS handshake if any, then the WebSocket upgrade through
  // Beast's HTTP layer. Whatever the server sent right after its 101 answer
  // (an OPEN message, say) stays in the buffer and is read as frames.
  asio::awaitable<bool> Open() override {
    const Options& o = run_.opt;
    try {
      tcp::endpoint server(asio::ip::make_address(o.host), port_);
      Socket().open(tcp::v4());
      if (o.src_addrs > 1) {
        int one = 1;
        ::setsockopt(Socket().native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one,
                     sizeof one);
        asio::ip::address_v4::bytes_type b{127, 0, 0,
                                           static_cast<unsigned char>(1 + index_ % o.src_addrs)};
        Socket().bind(tcp::endpoint(asio::ip::address_v4(b), 0));
      }
      co_await Socket().async_connect(server, asio::use_awaitable);
      Socket().set_option(tcp::no_delay(true));
      if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        co_await stream_.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      }
      std::string target = o.path;
      if (o.proto == Proto::kPeer)
        target += "?key=peerjs&id=" + peer_id_ + "&token=t" + std::to_string(index_);
      if (room_ >= 0) target += "?room=r" + std::to_string(o.room_first + room_);
      http::request<http::empty_body> req{http::verb::get, target, 11};
      req.set(http::field::host, o.host + ":" + std::to_string(port_));
      req.set(http::field::upgrade, "websocket");
      req.set(http::field::connection, "Upgrade");
      req.set(http::field::sec_websocket_version, "13");
      req.set(http::field::sec_websocket_key, WebSocketKey(index_));
      co_await http::async_write(stream_, req, asio::use_awaitable);
      http::response_parser<http::empty_body> res;
      res.skip(true);  // a 101 answer has no body
      co_await http::async_read_header(stream_, in_, res, asio::use_awaitable);
      if (res.get().result() != http::status::switching_protocols)
        throw std::runtime_error("upgrade answered " + std::to_string(res.get().result_int()));
    } catch (const std::exception& e) {
      if (worker_.stats.failed.fetch_add(1) < 5)
        std::fprintf(stderr, "loadgen: connect: %s\n", e.what());
      dead_ = true;
      co_return false;
    }
    worker_.stats.opened.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(worker_.ioc, ReadLoop(), asio::detached);
    if (run_.join_on_open) {
      join_sent_ns_ = NowNs();
      Join();
    }
    co_return true;
  }

  // After the upgrade, frames are cut and written here: one read can
  // carry many messages, and every frame queued goes out in one gather write.
  // The frames sent are prebuilt and masked once (see ClientFrame).
  asio::awaitable<void> ReadLoop() {
    std::vector<unsigned char> in(65536);
    size_t begin = 0, end = in_.size();
    if (end > in.size()) in.resize(end + 16384);
    asio::buffer_copy(asio::buffer(in), in_.data());
    in_ = beast::flat_buffer();
    std::string msg;
    for (bool first = true;; first = false) {
      if (in.size() - end < 16384) {
        std::memmove(in.data(), in.data() + begin, end - begin);
        end -= begin;
        begin = 0;
        if (in.size() - end < 16384) in.resize(in.size() * 2);
      }
      size_t n = 0;
      if (!first || end == 0) {
        auto [ec, got] = co_await stream_.async_read_some(
            asio::buffer(in.data() + end, in.size() - end), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Fail("read", ec.message());
        n = got;
      }
      end += n;
      for (;;) {
        const unsigned char* p = in.data() + begin;
        size_t avail = end - begin;
        if (avail < 2) break;
        bool fin = p[0] & 0x80;
        unsigned opcode = p[0] & 0x0f;
        bool masked = p[1] & 0x80;
        uint64_t len = p[1] & 0x7f;
        size_t head = 2;
        if (len == 126) {
          if (avail < 4) break;
          len = (uint64_t{p[2]} << 8) | p[3];
          head = 4;
        } else if (len == 127) {
          if (avail < 10) break;
          len = 0;
          for (int k = 0; k < 8; ++k) len = (len << 8) | p[2 + k];
          head = 10;
        }
        size_t total = head + (masked ? 4 : 0) + static_cast<size_t>(len);
        if (avail < total) {
          if (in.size() < total + 16384) in.resize(total + 16384);
          break;
        }
        const unsigned char* data = p + head + (masked ? 4 : 0);
        if (opcode == 8) co_return Fail("read", "server closed the connection");
        if (opcode == 9) Pong(data, static_cast<size_t>(len));
        if (opcode <= 2) {
          if (fin && msg.empty()) {
            OnMessage(
                std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
          } else {
            msg.append(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
            if (fin) {
              OnMessage(msg);
              msg.clear();
            }
          }
        }
        begin += total;
      }
      if (begin == end) begin = end = 0;
    }
  }

  void Fail(const char* what, const std::string& why) {
    if (dead_) return;
    dead_ = true;
    if (worker_.stats.errors.fetch_add(1) < 5)
      std::fprintf(stderr, "loadgen: %s: %s\n", what, why.c_str());
  }

  // Answers a ping as a browser would, so that a server that ends silent
  // connections keeps clients that only listen. While one pong waits to be
  // written, further pings go unanswered (answering the latest is enough).
  void Pong(const unsigned char* data, size_t len) {
    if (pong_queued_) return;
    pong_queued_ = true;
    pong_ = ClientFrame(std::string(reinterpret_cast<const char*>(data), len),
                        MaskKey(static_cast<uint64_t>(index_) + 77), 0xA);
    Send(&pong_);
  }

  void Kick() override {
    if (writing_ || out_.empty() || dead_) return;
    writing_ = true;
    batch_.clear();
    bool pong = false;
    for (const std::string* f : out_) {
      batch_.emplace_back(f->data(), f->size());
      pong = pong || f == &pong_;
    }
    out_.clear();
    asio::async_write(stream_, batch_, [this, pong](beast::error_code ec, size_t) {
      writing_ = false;
      if (pong) pong_queued_ = false;
      if (ec) return Fail("write", ec.message());
      Kick();
    });
  }

 private:
  Stream stream_;
  beast::flat_buffer in_;  // the upgrade answer, and what came after it
  std::string pong_;       // the pong being queued or written
  bool pong_queued_ = false;
};

using PlainWs = tcp::socket;
using TlsWs = ssl::stream<tcp::socket>;

// ---------------------------------------------------------------- helpers

template <class F>
int64_t Sum(Run& run, F f) {
  int64_t s = 0;
  for (auto& w : run.workers) s += f(w->stats);
  return s;
}

// Polls until pred() holds or the deadline passes; returns whether it held.
template <class P>
bool WaitFor(P pred, double seconds, double poll_s = 0.001) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(poll_s));
  }
  return true;
}

// Opens every connection, at most connect_parallel handshakes at a time.
// Returns the seconds it took.
double OpenAll(Run& run) {
  int64_t total = 0;
  for (auto& w : run.workers) total += static_cast<int64_t>(w->conns.size());
  int per_worker = std::max(1, run.opt.connect_parallel / static_cast<int>(run.workers.size()));
  auto start = Clock::now();
  for (auto& w : run.workers) {
    auto next = std::make_shared<size_t>(0);
    Worker* wp = w.get();
    for (int k = 0; k < per_worker; ++k) {
      asio::co_spawn(
          wp->ioc,
          [wp, next]() -> asio::awaitable<void> {
            while (*next < wp->conns.size()) {
              Conn* c = wp->conns[(*next)++];
              co_await c->Open();
            }
          },
          asio::detached);
    }
  }
  bool ok = WaitFor([&] { return Sum(run, [](auto& s) { return s.opened + s.failed; }) >= total; },
                    run.opt.setup_timeout);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok) Die("timed out opening connections");
  int64_t failed = Sum(run, [](auto& s) { return s.failed.load(); });
  if (failed > 0)
    Die(std::to_string(failed) + " of " + std::to_string(total) + " connections failed");
  return secs;
}

void OnEachWorker(Run& run, const std::function<void(Worker&)>& f) {
  std::vector<std::future<void>> done;
  for (auto& w : run.workers) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    Worker* wp = w.get();
    asio::post(wp->ioc, [wp, p, &f] {
      f(*wp);
      p->set_value();
    });
  }
  for (auto& d : done) d.wait();
}

std::string SdpLike(int bytes, const char* kind) {
  // Looks like an SDP body: short attribute lines joined by \r\n (escaped in JSON).
  static const char* lines[] = {
      "v=0",
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
      "s=-",
      "t=0 0",
      "a=group:BUNDLE 0 1",
      "a=msid-semantic: WMS stream",
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 103 104 9 0 8 106 105 13 110",
      "c=IN IP4 0.0.0.0",
      "a=rtcp:9 IN IP4 0.0.0.0",
      "a=ice-ufrag:F7gI",
      "a=ice-pwd:x9cml/YzichV2+XlhiMu8g",
      "a=fingerprint:sha-256 "
      "D1:2C:BE:AD:C4:F6:64:5C:25:16:11:9C:AF:E7:0F:73:79:36:4E:9C:1E:15:54:39",
      "a=setup:actpass",
      "a=mid:0",
      "a=sendrecv",
      "a=rtcp-mux",
      "a=rtpmap:111 opus/48000/2",
      "a=fmtp:111 minptime=10;useinbandfec=1",
      "a=ssrc:1001 cname:bench"};
  std::string s;
  s.reserve(static_cast<size_t>(bytes) + 80);
  size_t i = 0;
  while (static_cast<int>(s.size()) < bytes) {
    s += lines[i % (sizeof lines / sizeof *lines)];
    s += "\\r\\n";
    ++i;
  }
  s.resize(static_cast<size_t>(bytes));
  while (!s.empty() && s.back() == '\\') s.pop_back();  // never end inside an escape
  (void)kind;
  return s;
}

// A connection sends the same few messages over and over, so each is framed once.
std::string ClientFrame(const std::string& payload, uint32_t key, unsigned char opcode) {
  std::string f;
  size_t n = payload.size();
  f.reserve(n + 14);
  f.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int k = 0; k < 8; ++k)
      f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (56 - 8 * k)) & 0xff));
  }
  unsigned char mask[4] = {static_cast<unsigned char>(key >> 24),
                           static_cast<unsigned char>(key >> 16),
                           static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
  return f;
}

uint32_t MaskKey(uint64_t seed) {
  seed = (seed + 0x9e3779b97f4a7c15ull) * 0xbf58476d1ce4e5b9ull;
  seed ^= seed >> 31;
  return static_cast<uint32_t>(seed) | 0x01010101u;
}

std::string Offer(Proto proto, const std::string& target, const std::string& sdp,
                  const char* kind) {
  std::string body = std::string(R"({"sdp":")") + sdp + R"(","type":")" + kind + R"("})";
  if (proto == Proto::kSb) {
    std::string type = std::string(kind) == "offer" ? "O" : "A";
    return R"({"mtype":")" + type + R"(","id":)" + target + R"(,"payload":)" + body + "}";
  }
  std::string type = std::string(kind) == "offer" ? "OFFER" : "ANSWER";
  return R"({"type":")" + type + R"(","dst":")" + target + R"(","payload":)" + body + "}";
}

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return static_cast<double>(v[k]) / 1e3;  // microseconds
}

std::string Num(double v, int prec = 3) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

const char* ProtoName(Proto p) { return p == Proto::kSb ? "sb" : "peer"; }

std::string JsonHead(const Options& o, const char* workload) {
  std::string s = std::string("{\"workload\":\"") + workload + "\",\"server\":\"" + o.label +
                  "\",\"proto\":\"" + ProtoName(o.proto) +
                  "\",\"tls\":" + (o.tls ? "true" : "false") +
                  ",\"gen_threads\":" + std::to_string(o.threads) +
                  ",\"gen_cpus\":" + std::to_string(AllowedCpus());
  if (!o.extra.empty()) s += "," + o.extra;
  return s;
}

void Emit(const std::string& json, const std::string& human) {
  std::printf("%s}\n# %s\n", json.c_str(), human.c_str());
  std::fflush(stdout);
}

// Runs a shell command and returns what it printed (meant to be one JSON
// value), or null when it printed nothing.
std::string Probe(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out.empty() ? "null" : out;
}

// ---------------------------------------------------------------- setup

// Clients of one group (a pair, a room: `group` clients in a row) land on the
// same worker.
void MakeConns(Run& run, int count, std::vector<Conn*>& all, ssl::context* tls, int group = 2) {
  all.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Worker& w =
        *run.workers[static_cast<size_t>((i / group) % static_cast<int>(run.workers.size()))];
    Conn* c;
    if (run.opt.tls)
      c = new ConnT<TlsWs>(run, w, i, w.ioc, *tls);
    else
      c = new ConnT<PlainWs>(run, w, i, w.ioc);
    c->peer_id_ = "c" + std::to_string(i);
    c->port_ = PortOf(run.opt, i);
    w.conns.push_back(c);
    all.push_back(c);
  }
}

// Joins every client one after another (each sends "J" once the one before it
// holds its id) and waits until each holds all its "N" messages.
// Returns {seconds from the first "J" to the last settled client, ok}.
std::pair<double, bool> JoinAll(Run& run, std::vector<Conn*>& all) {
  run.expected_n = static_cast<int>(all.size()) - 1;
  for (size_t i = 0; i + 1 < all.size(); ++i) all[i]->next_ = all[i + 1];
  int64_t start = NowNs();
  Conn* first = all.front();
  asio::post(first->worker_.ioc, [first] { first->Join(); });
  int64_t n = static_cast<int64_t>(all.size());
  bool ok = WaitFor([&] { return Sum(run, [](auto& s) { return s.settled.load(); }) >= n; },
                    run.opt.setup_timeout);
  int64_t last = 0;
  for (auto& w : run.workers) last = std::max(last, w->stats.last_settle_ns.load());
  return {static_cast<double>(last - start) / 1e9, ok};
}

// ---------------------------------------------------------------- workloads

// Runs one relay window after another on connections whose roles and frames
// are set, and emits a JSON line for each: head_json(window) opens it,
// tail_json (setup figures) comes after the window's own figures.
int RelayWindows(Run& run, const std::function<std::string(int)>& head_json,
                 const std::string& head_human, const std::string& tail_json) {
  Options& o = run.opt;
  // Let stray setup traffic settle before the first window.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  int worst = 0;
  for (int window : o.windows) {
    for (auto& w : run.workers) {
      w->stats.in_window = 0;
      w->stats.errors = 0;
    }
    OnEachWorker(run, [](Worker& w) { w.stats.rtt_ns.clear(); });
    int64_t dur_ns = static_cast<int64_t>(o.duration * 1e9);
    ProcSample s0 = ReadProc(o.server_pid);
    CpuSnapshot x0 = SnapCpu(o);
    double g0 = SelfCpu();
    std::map<int, double> gen_threads0 = ThreadCpu(getpid());
    int64_t t0 = NowNs();
    run.t0_ns = t0;
    run.tend_ns = t0 + dur_ns;
    run.relay_on = true;
    for (auto& w : run.workers) {
      Worker* wp = w.get();
      asio::post(wp->ioc, [wp, window] {
        for (Conn* c : wp->conns) c->StartWindow(window);
      });
    }
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(t0 + dur_ns)));
    ProcSample s1 = ReadProc(o.server_pid);
    CpuSpent cpu = Between(x0, SnapCpu(o));
    double g1 = SelfCpu();
    double gen_top = 0;  // the generator's busiest thread
    for (const auto& [tid, used] : ThreadCpu(getpid())) {
      auto was = gen_threads0.find(tid);
      gen_top = std::max(gen_top, used - (was == gen_threads0.end() ? 0.0 : was->second));
    }
    int64_t t1 = NowNs();
    run.relay_on = false;
    bool drained =
        WaitFor([&] { return Sum(run, [](auto& s) { return s.inflight.load(); }) == 0; }, 10.0);

    std::vector<int64_t> rtt;
    std::mutex rtt_mu;
    OnEachWorker(run, [&](Worker& w) {
      std::lock_guard lock(rtt_mu);
      rtt.insert(rtt.end(), w.stats.rtt_ns.begin(), w.stats.rtt_ns.end());
    });
    double secs = static_cast<double>(t1 - t0) / 1e9;
    int64_t msgs_in = Sum(run, [](auto& s) { return s.in_window.load(); });
    int64_t errors = Sum(run, [](auto& s) { return s.errors.load(); });
    double rate = static_cast<double>(msgs_in) / secs;
    double srv_cpu = s1.cpu_s - s0.cpu_s + cpu.Extra();
    double gen_cpu = g1 - g0;
    double gen_util = gen_cpu / (secs * AllowedCpus());
    double p50 = Percentile(rtt, 0.50), p99 = Percentile(rtt, 0.99), p999 = Percentile(rtt, 0.999);
    std::string j =
        head_json(window) + ",\"window\":" + std::to_string(window) +
        ",\"duration_s\":" + Num(secs) + ",\"payload_bytes\":" + std::to_string(o.payload_bytes) +
        ",\"msgs\":" + std::to_string(msgs_in) + ",\"msgs_per_s\":" + Num(rate, 1) +
        ",\"rtt_samples\":" + std::to_string(rtt.size()) + ",\"rtt_p50_us\":" + Num(p50, 1) +
        ",\"rtt_p99_us\":" + Num(p99, 1) + ",\"rtt_p999_us\":" + Num(p999, 1) +
        ",\"server_cpu_s\":" + Num(srv_cpu, 2) + ",\"msgs_per_server_cpu_s\":" +
        Num(srv_cpu > 0 ? static_cast<double>(msgs_in) / srv_cpu : 0, 1) +
        ",\"gen_cpu_s\":" + Num(gen_cpu, 2) + ",\"gen_cpu_util\":" + Num(gen_util, 3) +
        ",\"gen_top_thread_cpu_s\":" + Num(gen_top, 2) + tail_json +
        ",\"drained\":" + (drained ? "true" : "false") + ",\"errors\":" + std::to_string(errors);
    j += cpu.Json();
    if (!o.probe.empty()) j += ",\"probe_end\":" + Probe(o.probe);
    std::string h = o.label + (o.tls ? " (TLS)" : "") + " " + head_human +
                    " W=" + std::to_string(window) + ": " + Num(rate, 0) + " msg/s, rtt p50 " +
                    Num(p50 / 1e3) + " ms p99 " + Num(p99 / 1e3) + " ms p99.9 " + Num(p999 / 1e3) +
                    " ms, server " + Num(srv_cpu, 2) + " CPU-s (" +
                    Num(srv_cpu > 0 ? msgs_in / srv_cpu : 0, 0) + " msg per CPU-s), generator " +
                    Num(100 * gen_util, 0) + "% of " + std::to_string(AllowedCpus()) + " cpus" +
                    (errors ? ", " + std::to_string(errors) + " errors" : "") +
                    (drained ? "" : ", NOT DRAINED");
    Emit(j, h);
    if (errors || !drained) worst = 1;
  }
  return worst;
}

int RunRelay(Run& run, ssl::context* tls) {
  Options& o = run.opt;
  std::vector<Conn*> all;
  MakeConns(run, 2 * o.pairs, all, tls);
  double open_s = OpenAll(run);
  double join_s = 0;
  if (o.proto == Proto::kSb) {
    auto [secs, ok] = JoinAll(run, all);
    join_s = secs;
    if (!ok) Die("timed out joining " + std::to_string(all.size()) + " clients");
  } else {
    int64_t n = static_cast<int64_t>(all.size());
    if (!WaitFor([&] { return Sum(run, [](auto& s) { return s.ready.load(); }) >= n; },
                 o.setup_timeout))
      Die("timed out waiting for OPEN");
  }
  std::fprintf(stderr, "loadgen: %zu clients open in %.2f s, joined in %.2f s\n", all.size(),
               open_s, join_s);

  std::string sdp_o = SdpLike(o.payload_bytes, "offer");
  std::string sdp_a = SdpLike(o.payload_bytes, "answer");
  std::vector<std::unique_ptr<std::string>> msgs;
  for (int p = 0; p < o.pairs; ++p) {
    Conn* a = all[static_cast<size_t>(2 * p)];
    Conn* b = all[static_cast<size_t>(2 * p + 1)];
    std::string a_addr = o.proto == Proto::kSb ? std::to_string(a->net_id_) : a->peer_id_;
    std::string b_addr = o.proto == Proto::kSb ? std::to_string(b->net_id_) : b->peer_id_;
    msgs.push_back(std::make_unique<std::string>(
        ClientFrame(Offer(o.proto, b_addr, sdp_o, "offer"), MaskKey(2 * p))));
    a->offer_ = msgs.back().get();
    msgs.push_back(std::make_unique<std::string>(
        ClientFrame(Offer(o.proto, a_addr, sdp_a, "answer"), MaskKey(2 * p + 1))));
    b->answer_ = msgs.back().get();
    a->role_ = Role::kOfferer;
    b->role_ = Role::kAnswerer;
  }
  return RelayWindows(
      run, [&](int) { return JsonHead(o, "relay") + ",\"pairs\":" + std::to_string(o.pairs); },
      "relay P=" + std::to_string(o.pairs),
      ",\"open_s\":" + Num(open_s) + ",\"join_s\":" + Num(join_s));
}

int RunIdle(Run& run, ssl::context* tls) {
  Options& o = run.opt;
  std::vector<Conn*> all;
  MakeConns(run, o.conns, all, tls);
  ProcSample before = ReadProc(o.server_pid);
  double g0 = SelfCpu();
  double open_s = OpenAll(run);
  if (o.proto == Proto::kPeer) {
    int64_t n = static_cast<int64_t>(all.size());
    if (!WaitFor([&] { return Sum(run, [](auto& s) { return s.ready.load(); }) >= n; },
                 o.setup_timeout))
      Die("timed out waiting for OPEN");
    open_s = std::max(open_s, 0.0);
  }
  double gen_cpu = SelfCpu() - g0;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
  ProcSample after = ReadProc(o.server_pid);
  int64_t errors = Sum(run, [](auto& s) { return s.errors.load(); });
  double per_conn_kb = static_cast<double>(after.rss_kb - before.rss_kb) / o.conns;
  std::string j = JsonHead(o, "idle") + ",\"conns\":" + std::to_string(o.conns) +
                  ",\"open_s\":" + Num(open_s) + ",\"conns_per_s\":" + Num(o.conns / open_s, 1) +
                  ",\"rss_before_kb\":" + std::to_string(before.rss_kb) +
                  ",\"rss_after_kb\":" + std::to_string(after.rss_kb) +
                  ",\"rss_per_conn_kb\":" + Num(per_conn_kb) + ",\"gen_cpu_s\":" + Num(gen_cpu, 2) +
                  ",\"errors\":" + std::to_string(errors);
  std::string h = o.label + (o.tls ? " (TLS)" : "") + " idle C=" + std::to_string(o.conns) +
                  ": opened in " + Num(open_s, 2) + " s (" + Num(o.conns / open_s, 0) +
                  "/s), server RSS " + std::to_string(before.rss_kb / 1024) + " -> " +
                  std::to_string(after.rss_kb / 1024) + " MB, " + Num(per_conn_kb, 2) +
                  " KB per connection" + (errors ? ", " + std::to_string(errors) + " errors" : "");
  Emit(j, h);
  return errors ? 1 : 0;
}

int RunLobby(Run& run, ssl::context* tls) {
  Options& o = run.opt;
  std::vector<Conn*> all;
  MakeConns(run, o.lobby, all, tls);
  double open_s = OpenAll(run);
  ProcSample s0 = ReadProc(o.server_pid);
  CpuSnapshot x0 = SnapCpu(o);
  double g0 = SelfCpu();
  int64_t recv0 = Sum(run, [](auto& s) { return s.received.load(); });
  auto [secs, ok] = JoinAll(run, all);
  double gen_cpu = SelfCpu() - g0;
  ProcSample s1 = ReadProc(o.server_pid);
  CpuSpent cpu = Between(x0, SnapCpu(o));
  int64_t moved = Sum(run, [](auto& s) { return s.received.load(); }) - recv0;
  int64_t settled = Sum(run, [](auto& s) { return s.settled.load(); });
  int64_t errors = Sum(run, [](auto& s) { return s.errors.load(); });
  double n = o.lobby;
  double rate = secs > 0 ? static_cast<double>(moved) / secs : 0;
  std::string j =
      JsonHead(o, "lobby") + ",\"clients\":" + std::to_string(o.lobby) +
      ",\"expected_n\":" + Num(n * (n - 1), 0) + ",\"msgs\":" + std::to_string(moved) +
      ",\"time_s\":" + Num(secs) + ",\"msgs_per_s\":" + Num(rate, 1) +
      ",\"server_cpu_s\":" + Num(s1.cpu_s - s0.cpu_s + cpu.Extra(), 2) + cpu.Json() +
      ",\"peak_rss_kb\":" + std::to_string(s1.hwm_kb) + ",\"gen_cpu_s\":" + Num(gen_cpu, 2) +
      ",\"open_s\":" + Num(open_s) + ",\"complete\":" + (ok ? "true" : "false") +
      ",\"settled\":" + std::to_string(settled) + ",\"errors\":" + std::to_string(errors);
  std::string h = o.label + (o.tls ? " (TLS)" : "") + " lobby N=" + std::to_string(o.lobby) + ": " +
                  std::to_string(moved) + " messages in " + Num(secs, 2) + " s (" + Num(rate, 0) +
                  " msg/s), server peak RSS " + std::to_string(s1.hwm_kb / 1024) + " MB" +
                  (ok ? "" : ", INCOMPLETE") +
                  (errors ? ", " + std::to_string(errors) + " errors" : "");
  Emit(j, h);
  return ok && !errors ? 0 : 1;
}

// Opens D x rate clients, then has one of them send "J" every 1/rate seconds;
// they stay, so the lobby grows as they join (and so does the fan-out of each
// join: the p99 of each quarter of the joins is reported too). Waits until
// every one holds its id.
int RunJoins(Run& run, ssl::context* tls) {
  Options& o = run.opt;
  int count = std::max(1, static_cast<int>(o.join_rate * o.duration));
  std::vector<Conn*> all;
  MakeConns(run, count, all, tls);
  double open_s = OpenAll(run);
  ProcSample s0 = ReadProc(o.server_pid);
  CpuSnapshot x0 = SnapCpu(o);
  double g0 = SelfCpu();
  int64_t recv0 = Sum(run, [](auto& s) { return s.received.load(); });
  auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / o.join_rate));
  auto start = Clock::now();
  for (int k = 0; k < count; ++k) {
    std::this_thread::sleep_until(start + k * period);
    Conn* c = all[static_cast<size_t>(k)];
    asio::post(c->worker_.ioc, [c] {
      c->join_sent_ns_ = NowNs();
      c->Join();
    });
  }
  double pace_s = std::chrono::duration<double>(Clock::now() - start).count();
  int64_t n = count;
  bool ok = WaitFor([&] { return Sum(run, [](auto& s) { return s.ready.load(); }) >= n; },
                    o.setup_timeout);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ProcSample s1 = ReadProc(o.server_pid);
  CpuSpent cpu = Between(x0, SnapCpu(o));
  int64_t moved = Sum(run, [](auto& s) { return s.received.load(); }) - recv0;
  int64_t errors = Sum(run, [](auto& s) { return s.errors.load(); });
  // In join order, so that each quarter shows a range of lobby sizes.
  std::vector<int64_t> by_order(all.size(), 0);
  OnEachWorker(run, [&](Worker& w) {
    for (Conn* c : w.conns) by_order[static_cast<size_t>(c->index_)] = c->join_ns_;
  });
  std::string quarters;
  for (size_t q = 0; q < 4; ++q) {
    std::vector<int64_t> part;
    for (size_t k = q * by_order.size() / 4; k < (q + 1) * by_order.size() / 4; ++k)
      if (by_order[k] > 0) part.push_back(by_order[k]);
    quarters += (q ? "," : "") + Num(Percentile(part, 0.99), 1);
  }
  std::vector<int64_t> lat;
  for (int64_t v : by_order)
    if (v > 0) lat.push_back(v);
  size_t samples = lat.size();
  double p50 = Percentile(lat, 0.50), p99 = Percentile(lat, 0.99), pmax = Percentile(lat, 1.0);
  double srv_cpu = s1.cpu_s - s0.cpu_s + cpu.Extra();
  std::string j = JsonHead(o, "joins") + ",\"clients\":" + std::to_string(count) +
                  ",\"join_rate\":" + Num(o.join_rate, 1) + ",\"pace_s\":" + Num(pace_s) +
                  ",\"time_s\":" + Num(secs) + ",\"join_samples\":" + std::to_string(samples) +
                  ",\"join_p50_us\":" + Num(p50, 1) + ",\"join_p99_us\":" + Num(p99, 1) +
                  ",\"join_max_us\":" + Num(pmax, 1) + ",\"join_p99_by_quarter_us\":[" + quarters +
                  "],\"msgs\":" + std::to_string(moved) + ",\"server_cpu_s\":" + Num(srv_cpu, 2) +
                  cpu.Json() + ",\"gen_cpu_s\":" + Num(SelfCpu() - g0, 2) +
                  ",\"open_s\":" + Num(open_s) + ",\"complete\":" + (ok ? "true" : "false") +
                  ",\"errors\":" + std::to_string(errors);
  std::string h = o.label + " joins " + Num(o.join_rate, 0) + "/s x " + std::to_string(count) +
                  ": J to I p50 " + Num(p50 / 1e3) + " ms p99 " + Num(p99 / 1e3) + " ms max " +
                  Num(pmax / 1e3) + " ms, server " + Num(srv_cpu, 2) + " CPU-s" +
                  (ok ? "" : ", INCOMPLETE") +
                  (errors ? ", " + std::to_string(errors) + " errors" : "");
  Emit(j, h);
  return ok && !errors ? 0 : 1;
}

// The node (index into --ports) that room r's members connect to under
// --room-weights; -1 without it (member i then goes to port i mod k).
int RoomNode(const Options& o, int room) {
  if (o.room_weights.empty()) return -1;
  int sum = 0;
  for (int w : o.room_weights) sum += w;
  if (sum == 0) return 0;
  int at = room % sum;
  for (size_t n = 0; n < o.room_weights.size(); ++n) {
    if (at < o.room_weights[n]) return static_cast<int>(n);
    at -= o.room_weights[n];
  }
  return 0;
}

// Opens R x K clients, each sending "J" for its room as soon as it is
// upgraded; waits until every member holds its id and its K-1 "N", reads the
// server's RSS; then every member relays to the others of its room.
int RunRooms(Run& run, ssl::context* tls) {
  Options& o = run.opt;
  const int k = o.members;
  const int count = o.rooms * k;
  std::vector<Conn*> all;
  MakeConns(run, count, all, tls, k);
  const size_t nodes = std::max<size_t>(1, o.ports.size());
  std::vector<int> node_members(nodes, 0), node_rooms(nodes, 0);
  for (int r = 0; r < o.rooms; ++r) {
    std::vector<bool> here(nodes, false);
    for (int j = 0; j < k; ++j) {
      Conn* c = all[static_cast<size_t>(r * k + j)];
      c->room_ = r;
      int node = RoomNode(o, r);
      size_t n = node >= 0 ? static_cast<size_t>(node) : static_cast<size_t>(r * k + j) % nodes;
      if (!o.ports.empty()) c->port_ = static_cast<uint16_t>(o.ports[n]);
      ++node_members[n];
      here[n] = true;
    }
    for (size_t n = 0; n < nodes; ++n) node_rooms[n] += here[n] ? 1 : 0;
  }
  run.expected_n = k - 1;
  run.join_on_open = true;

  ProcSample before = ReadProc(o.server_pid);
  CpuSnapshot x0 = SnapCpu(o);
  double g0 = SelfCpu();
  int64_t start = NowNs();
  double open_s = OpenAll(run);
  bool ok =
      WaitFor([&] { return Sum(run, [](auto& s) { return s.settled.load(); }) >= int64_t{count}; },
              o.setup_timeout);
  int64_t last = 0;
  for (auto& w : run.workers) last = std::max(last, w->stats.last_settle_ns.load());
  double joined_s =
      ok ? static_cast<double>(last - start) / 1e9 : static_cast<double>(NowNs() - start) / 1e9;
  ProcSample at_join = ReadProc(o.server_pid);
  CpuSpent cpu = Between(x0, SnapCpu(o));
  double gen_cpu = SelfCpu() - g0;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
  ProcSample after = ReadProc(o.server_pid);
  std::string probe = o.probe.empty() ? "" : Probe(o.probe);

  std::vector<int64_t> lat;
  std::mutex lat_mu;
  OnEachWorker(run, [&](Worker& w) {
    std::lock_guard lock(lat_mu);
    for (Conn* c : w.conns)
      if (c->join_ns_ > 0) lat.push_back(c->join_ns_);
  });
  int64_t settled = Sum(run, [](auto& s) { return s.settled.load(); });
  int64_t errors = Sum(run, [](auto& s) { return s.errors.load(); });
  double p50 = Percentile(lat, 0.50), p99 = Percentile(lat, 0.99);
  // RSS is the first node's; so is the member count it is divided by.
  double per_member_kb =
      static_cast<double>(after.rss_kb - before.rss_kb) / std::max(1, node_members[0]);
  auto list = [](const std::vector<int>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      out += std::to_string(v[i]);
    }
    return out + "]";
  };
  std::string sizes = ",\"rooms\":" + std::to_string(o.rooms) +
                      ",\"members\":" + std::to_string(k) + ",\"clients\":" + std::to_string(count);
  std::string placement = ",\"room_weights\":" + list(o.room_weights) +
                          ",\"node_members\":" + list(node_members) +
                          ",\"node_rooms\":" + list(node_rooms);
  std::string line =
      JsonHead(o, "rooms") + sizes + placement + ",\"open_s\":" + Num(open_s) +
      ",\"time_s\":" + Num(joined_s) + ",\"join_samples\":" + std::to_string(lat.size()) +
      ",\"join_p50_us\":" + Num(p50, 1) + ",\"join_p99_us\":" + Num(p99, 1) +
      ",\"rss_before_kb\":" + std::to_string(before.rss_kb) +
      ",\"rss_joined_kb\":" + std::to_string(at_join.rss_kb) +
      ",\"rss_after_kb\":" + std::to_string(after.rss_kb) +
      ",\"rss_per_member_kb\":" + Num(per_member_kb) +
      ",\"room_first\":" + std::to_string(o.room_first) +
      ",\"server_cpu_s\":" + Num(at_join.cpu_s - before.cpu_s + cpu.Extra(), 2) + cpu.Json() +
      ",\"gen_cpu_s\":" + Num(gen_cpu, 2) + ",\"complete\":" + (ok ? "true" : "false") +
      ",\"settled\":" + std::to_string(settled) + ",\"errors\":" + std::to_string(errors);
  if (!probe.empty()) line += ",\"probe_settled\":" + probe;
  std::string label = "rooms R=" + std::to_string(o.rooms) + " K=" + std::to_string(k);
  std::string h = o.label + (o.tls ? " (TLS)" : "") + " " + label + ": " + std::to_string(count) +
                  " opened in " + Num(open_s, 2) + " s, all joined in " + Num(joined_s, 2) +
                  " s (J to I p50 " + Num(p50 / 1e3) + " ms p99 " + Num(p99 / 1e3) +
                  " ms), server RSS " + std::to_string(before.rss_kb / 1024) + " -> " +
                  std::to_string(after.rss_kb / 1024) + " MB, " + Num(per_member_kb, 2) +
                  " KB per member" + (ok ? "" : ", INCOMPLETE") +
                  (errors ? ", " + std::to_string(errors) + " errors" : "");
  Emit(line, h);
  if (!ok) return 1;
  if (!o.hold_until.empty() &&
      !WaitFor([&] { return std::filesystem::exists(o.hold_until); }, o.setup_timeout, 0.05))
    Die("timed out waiting for " + o.hold_until);

  // Ids start from 1 in every room, so an "O" (or "A") to id t is the same
  // frame in every room and is built once.
  std::string sdp_o = SdpLike(o.payload_bytes, "offer");
  std::string sdp_a = SdpLike(o.payload_bytes, "answer");
  auto frame = [&](std::map<int64_t, std::unique_ptr<std::string>>& frames, int64_t id,
                   const std::string& sdp, const char* kind) {
    auto& f = frames[id];
    if (!f)
      f = std::make_unique<std::string>(ClientFrame(Offer(o.proto, std::to_string(id), sdp, kind),
                                                    MaskKey(static_cast<uint64_t>(id))));
    return f.get();
  };
  for (int r = 0; r < o.rooms; ++r) {
    for (int j = 0; j < k; ++j) {
      Conn* c = all[static_cast<size_t>(r * k + j)];
      c->role_ = Role::kMember;
      for (int m = 1; m < k; ++m) {
        Conn* peer = all[static_cast<size_t>(r * k + (j + m) % k)];
        Conn::PeerSlot slot;
        slot.id = peer->net_id_;
        slot.offer = frame(run.offer_to, peer->net_id_, sdp_o, "offer");
        slot.answer = frame(run.answer_to, peer->net_id_, sdp_a, "answer");
        c->peers_.push_back(std::move(slot));
      }
    }
  }
  int rc = RelayWindows(
      run, [&](int) { return JsonHead(o, "rooms-relay") + sizes + placement; }, label,
      ",\"open_s\":" + Num(open_s) + ",\"join_s\":" + Num(joined_s));
  return errors ? 1 : rc;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  run.opt = Parse(argc, argv);
  run.join_msg = ClientFrame(R"({"mtype":"J"})", MaskKey(12345));
  const Options& o = run.opt;

  std::unique_ptr<ssl::context> tls;
  if (o.tls) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls->set_verify_mode(ssl::verify_none);  // the benchmark's own throw-away certificate
  }

  for (int i = 0; i < o.threads; ++i) run.workers.push_back(std::make_unique<Worker>());
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& w : run.workers) {
    guards.push_back(asio::make_work_guard(w->ioc));
    Worker* wp = w.get();
    wp->thread = std::thread([wp] { wp->ioc.run(); });
  }

  int rc = 0;
  switch (o.workload) {
    case Workload::kRelay:
      rc = RunRelay(run, tls.get());
      break;
    case Workload::kIdle:
      rc = RunIdle(run, tls.get());
      break;
    case Workload::kLobby:
      rc = RunLobby(run, tls.get());
      break;
    case Workload::kJoins:
      rc = RunJoins(run, tls.get());
      break;
    case Workload::kRooms:
      rc = RunRooms(run, tls.get());
      break;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Connections are not closed one by one: the process ends and the kernel closes them.
  std::_Exit(rc);
}
