// forwarder: the bare minimum of a signalling relay on the same transport as
// the server (Beast websocket, one io_context on N threads, a strand per
// connection). It is the yardstick for what the transport alone costs.
//
// It knows just enough of the protocol for the benchmark's workloads:
//   {"mtype":"J"...}                 -> {"mtype":"J","payload":"default"},
//                                       {"mtype":"I","id":N,"payload":"N"},
//                                       one {"mtype":"N","payload":"<id>"} per other
//                                       client, and an "N" with N to each of them
//   {"mtype":"O"|"A"|"C","id":T,...} -> the same bytes to T, with the sender's id
//                                       written in place of T
// Messages are never decoded as JSON, nothing is logged, every frame sent is binary.
// Beast does the handshake; frames are then cut and written by hand, so that a
// read can carry many messages and one write can send everything queued.
// With --tls-port it also listens for TLS (OpenSSL through Asio's stream) on a
// second port, so that the cost of TLS itself can be told from the server's.
//
// usage: forwarder --port P [--host 127.0.0.1] [--threads N]
//                  [--tls-port Q --cert cert.pem --key key.pem]

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using Frame = std::shared_ptr<const std::string>;

// What the registry and other connections see of a connection: its inbox.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Send(Frame f) = 0;
  virtual void SendMany(std::vector<Frame>& frames) = 0;
};

using PeerPtr = std::shared_ptr<Peer>;

class Registry {
 public:
  int64_t Add(const PeerPtr& s, std::vector<std::pair<int64_t, PeerPtr>>& others) {
    std::lock_guard lock(mu_);
    int64_t id = next_++;
    others.reserve(table_.size());
    for (auto& [k, v] : table_) others.emplace_back(k, v);
    table_.emplace(id, s);
    return id;
  }
  PeerPtr Find(int64_t id) {
    std::lock_guard lock(mu_);
    auto it = table_.find(id);
    return it == table_.end() ? nullptr : it->second;
  }
  void Remove(int64_t id) {
    std::lock_guard lock(mu_);
    table_.erase(id);
  }

 private:
  std::mutex mu_;
  int64_t next_ = 1;
  std::unordered_map<int64_t, PeerPtr> table_;
};

Registry registry;

Frame MakeFrame(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

std::string Notification(int64_t id) {
  return R"({"mtype":"N","payload":")" + std::to_string(id) + "\"}";
}

// Stream: tcp::socket, or ssl::stream<tcp::socket> for TLS. Frames are read
// from and written to the stream under the websocket layer.
template <class Stream>
class Session : public Peer, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  template <class... Args>
  Session(asio::io_context& io, Args&&... args) : io_(io), ws_(std::forward<Args>(args)...) {}

  void Start() {
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.binary(true);
    if constexpr (kTls) {
      ws_.next_layer().async_handshake(ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (ec) return self->Close();
                                         self->Accept();
                                       });
    } else {
      Accept();
    }
  }

  // Safe from any thread: frames wait in the inbox, and the strand is woken
  // only when nothing is scheduled to drain it yet.
  void Send(Frame f) override {
    bool wake;
    {
      std::lock_guard lock(inbox_mu_);
      inbox_.push_back(std::move(f));
      wake = !drain_scheduled_;
      drain_scheduled_ = true;
    }
    if (wake) asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->Kick(); });
  }

  void SendMany(std::vector<Frame>& frames) override {
    bool wake;
    {
      std::lock_guard lock(inbox_mu_);
      for (auto& f : frames) inbox_.push_back(std::move(f));
      wake = !drain_scheduled_;
      drain_scheduled_ = true;
    }
    if (wake) asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->Kick(); });
  }

 private:
  // Reads straight from the socket into one reused buffer and cuts client
  // frames out of it, so one read can carry many messages. Beast did the
  // handshake; data frames may be fragmented; control frames other than
  // close are ignored (the workloads send none).
  void Accept() {
    ws_.async_accept([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->Close();
      self->Read();
    });
  }

  void Read() {
    if (in_.size() - in_end_ < in_.size() / 4) {
      if (in_begin_ > 0) {
        std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
      }
      if (in_.size() - in_end_ < in_.size() / 4) in_.resize(in_.size() * 2);
    }
    ws_.next_layer().async_read_some(
        asio::buffer(in_.data() + in_end_, in_.size() - in_end_),
        [self = this->shared_from_this()](beast::error_code ec, size_t n) {
          if (ec) return self->Close();
          self->in_end_ += n;
          // A read that filled the buffer means more is waiting: read bigger next time.
          if (self->in_end_ == self->in_.size() && self->in_.size() < (256u << 10))
            self->in_.resize(self->in_.size() * 2);
          if (!self->Parse()) return self->Close();
          self->Read();
        });
  }

  // Handles every whole frame in the buffer; false ends the connection.
  bool Parse() {
    for (;;) {
      const unsigned char* p = in_.data() + in_begin_;
      size_t avail = in_end_ - in_begin_;
      if (avail < 2) return true;
      bool fin = p[0] & 0x80;
      unsigned opcode = p[0] & 0x0f;
      if (!(p[1] & 0x80)) return false;  // client frames are masked
      uint64_t len = p[1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        if (avail < 4) return true;
        len = (uint64_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (len == 127) {
        if (avail < 10) return true;
        len = 0;
        for (int k = 0; k < 8; ++k) len = (len << 8) | p[2 + k];
        head = 10;
      }
      if (len > (64u << 20)) return false;
      if (avail < head + 4 + len) {
        size_t need = head + 4 + static_cast<size_t>(len);
        if (in_.size() < need + 4096) in_.resize(need + 4096);
        return true;
      }
      const unsigned char* mask = p + head;
      const unsigned char* data = mask + 4;
      if (opcode == 8) return false;
      if (opcode == 0 || opcode == 1 || opcode == 2) {
        size_t at = msg_.size();
        msg_.resize(at + static_cast<size_t>(len));
        for (size_t i = 0; i < len; ++i) msg_[at + i] = static_cast<char>(data[i] ^ mask[i & 3]);
        if (fin) {
          Handle(msg_);
          msg_.clear();
        }
      }
      in_begin_ += head + 4 + static_cast<size_t>(len);
      if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    }
  }

  void Close() {
    closed_ = true;
    if (id_ != 0) registry.Remove(id_);
    id_ = 0;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void Handle(std::string_view msg) {
    constexpr std::string_view kType = R"("mtype":")";
    auto at = msg.substr(0, 32).find(kType);
    if (at == std::string_view::npos || msg.size() < at + kType.size() + 2) return;
    char type = msg[at + kType.size()];
    if (msg[at + kType.size() + 1] != '"') return;
    if (type == 'J') return Join();
    if (type == 'O' || type == 'A' || type == 'C') return Relay(msg);
  }

  void Join() {
    if (id_ != 0) return;
    std::vector<std::pair<int64_t, PeerPtr>> others;
    id_ = registry.Add(this->shared_from_this(), others);
    std::string id = std::to_string(id_);
    std::vector<Frame> reply{
        MakeFrame(R"({"mtype":"J","payload":"default"})"),
        MakeFrame(R"({"mtype":"I","id":)" + id + R"(,"payload":")" + id + "\"}")};
    SendMany(reply);
    if (others.empty()) return;
    // The fan-out is cut into chunks that run in parallel on the pool, so one
    // join does not hold a single thread for thousands of hand-offs.
    Frame mine = MakeFrame(Notification(id_));
    constexpr size_t kChunk = 64;
    for (size_t at = 0; at < others.size(); at += kChunk) {
      size_t stop = std::min(others.size(), at + kChunk);
      std::vector<PeerPtr> targets;
      std::vector<Frame> theirs;
      targets.reserve(stop - at);
      theirs.reserve(stop - at);
      for (size_t i = at; i < stop; ++i) {
        targets.push_back(std::move(others[i].second));
        theirs.push_back(MakeFrame(Notification(others[i].first)));
      }
      asio::post(io_, [self = this->shared_from_this(), mine, targets = std::move(targets),
                       theirs = std::move(theirs)]() mutable {
        for (auto& t : targets) t->Send(mine);
        self->SendMany(theirs);
      });
    }
  }

  void Relay(std::string_view msg) {
    if (id_ == 0) return;
    constexpr std::string_view kId = R"("id":)";
    auto head = msg.substr(0, std::min<size_t>(msg.size(), 64));
    auto at = head.find(kId);
    if (at == std::string_view::npos) return;
    size_t begin = at + kId.size();
    int64_t target = 0;
    auto [end, err] = std::from_chars(msg.data() + begin, msg.data() + msg.size(), target);
    if (err != std::errc()) return;
    auto peer = registry.Find(target);
    if (!peer) return;
    std::string me = std::to_string(id_);
    size_t stop = static_cast<size_t>(end - msg.data());
    std::string out;
    out.reserve(msg.size() + me.size());
    out.append(msg.substr(0, begin)).append(me).append(msg.substr(stop));
    peer->Send(MakeFrame(std::move(out)));
  }

  // Writes everything queued in one gather write. Beast writes one message per
  // operation, so the frames (final, binary, unmasked) are framed here and go
  // straight to the stream under the websocket layer. The TLS stream copies
  // gathered buffers into 8 KB before each seal, so for TLS the frames are
  // first copied into one buffer, which it seals in full-size records.
  void Kick() {
    if (writing_ || closed_) return;
    {
      std::lock_guard lock(inbox_mu_);
      drain_scheduled_ = false;
      if (inbox_.empty()) return;
      batch_.swap(inbox_);
    }
    writing_ = true;
    headers_.resize(batch_.size() * 10);
    buffers_.clear();
    buffers_.reserve(batch_.size() * 2);
    for (size_t i = 0; i < batch_.size(); ++i) {
      unsigned char* h = headers_.data() + i * 10;
      size_t n = batch_[i]->size(), len = 2;
      h[0] = 0x82;  // FIN, binary
      if (n < 126) {
        h[1] = static_cast<unsigned char>(n);
      } else if (n < 65536) {
        h[1] = 126;
        h[2] = static_cast<unsigned char>(n >> 8);
        h[3] = static_cast<unsigned char>(n);
        len = 4;
      } else {
        h[1] = 127;
        for (int k = 0; k < 8; ++k)
          h[2 + k] = static_cast<unsigned char>(static_cast<uint64_t>(n) >> (56 - 8 * k));
        len = 10;
      }
      buffers_.emplace_back(h, len);
      buffers_.emplace_back(batch_[i]->data(), n);
    }
    if constexpr (kTls) {
      flat_.resize(asio::buffer_size(buffers_));
      asio::buffer_copy(asio::buffer(flat_), buffers_);
      buffers_.assign(1, asio::buffer(flat_));
    }
    asio::async_write(ws_.next_layer(), buffers_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        self->writing_ = false;
                        self->batch_.clear();
                        if (ec) return self->Close();
                        self->Kick();
                      });
  }

  asio::io_context& io_;
  websocket::stream<Stream> ws_;
  std::vector<unsigned char> in_ = std::vector<unsigned char>(4096);
  size_t in_begin_ = 0, in_end_ = 0;
  std::string msg_;
  std::mutex inbox_mu_;
  std::vector<Frame> inbox_;      // guarded by inbox_mu_
  bool drain_scheduled_ = false;  // guarded by inbox_mu_
  std::vector<Frame> batch_;      // being written
  std::vector<unsigned char> headers_;
  std::vector<asio::const_buffer> buffers_;
  std::vector<unsigned char> flat_;  // TLS: the batch in one buffer
  bool writing_ = false;
  bool closed_ = false;
  int64_t id_ = 0;
};

// Accepts connections for ever; make(socket) wraps each in a session and starts it.
template <class Make>
void Accept(tcp::acceptor& acceptor, asio::io_context& io, Make make) {
  acceptor.async_accept(asio::make_strand(io),
                        [&acceptor, &io, make](beast::error_code ec, tcp::socket socket) {
                          if (!ec) {
                            socket.set_option(tcp::no_delay(true), ec);
                            make(std::move(socket));
                          }
                          Accept(acceptor, io, make);
                        });
}

struct Args {
  std::string host = "127.0.0.1";
  int port = 0;
  int tls_port = 0;
  std::string cert, key;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
};

[[noreturn]] void Usage() {
  std::fprintf(
      stderr,
      "usage: forwarder --port P [--host H] [--threads N] [--tls-port Q --cert C --key K]\n");
  std::exit(2);
}

Args ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[i + 1];
    if (name == "--port")
      a.port = std::atoi(v.c_str());
    else if (name == "--host")
      a.host = v;
    else if (name == "--threads")
      a.threads = static_cast<unsigned>(std::max(1, std::atoi(v.c_str())));
    else if (name == "--tls-port")
      a.tls_port = std::atoi(v.c_str());
    else if (name == "--cert")
      a.cert = v;
    else if (name == "--key")
      a.key = v;
    else
      Usage();
  }
  if (a.port <= 0 || (a.tls_port > 0 && (a.cert.empty() || a.key.empty()))) Usage();
  return a;
}

tcp::acceptor Listen(asio::io_context& io, const std::string& host, int port) {
  tcp::acceptor acceptor(io,
                         tcp::endpoint(asio::ip::make_address(host), static_cast<uint16_t>(port)));
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = ParseArgs(argc, argv);
  asio::io_context io(static_cast<int>(a.threads));
  tcp::acceptor plain = Listen(io, a.host, a.port);
  Accept(plain, io, [&io](tcp::socket s) {
    std::make_shared<Session<tcp::socket>>(io, std::move(s))->Start();
  });
  ssl::context tls(ssl::context::tls_server);
  std::optional<tcp::acceptor> secure;
  if (a.tls_port > 0) {
    tls.use_certificate_chain_file(a.cert);
    tls.use_private_key_file(a.key, ssl::context::pem);
    secure.emplace(Listen(io, a.host, a.tls_port));
    Accept(*secure, io, [&io, &tls](tcp::socket s) {
      std::make_shared<Session<ssl::stream<tcp::socket>>>(io, std::move(s), tls)->Start();
    });
  }
  std::printf("forwarder listening on %s:%d", a.host.c_str(), a.port);
  if (a.tls_port > 0) std::printf(" and %s:%d (TLS)", a.host.c_str(), a.tls_port);
  std::printf(" with %u threads\n", a.threads);
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < a.threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
