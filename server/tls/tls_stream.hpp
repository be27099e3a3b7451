#pragma once
// TLS over a TCP socket, driven through OpenSSL directly. The library reads
// records from the non-blocking socket and writes them to it through a small
// BIO of ours, so that:
//   - a read decrypts every record already received in one call, without a
//     trip through the scheduler, and waits for readability only when the
//     next record has not arrived;
//   - a write encrypts the bytes and hands each record to the kernel as it is
//     made; only what the kernel does not take is copied, and kept until it
//     does;
//   - an idle connection holds no buffer of its own, only OpenSSL's state
//     (whose record buffers are released while empty).
// Errors are those of asio's TLS stream: a close without the closing alert is
// `asio::ssl::error::stream_truncated`, the closing alert `asio::error::eof`,
// a library failure its error in the SSL category, a socket failure the
// socket's error.

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>

#include "common/awaitable.hpp"
#include "common/counters.hpp"

namespace switchboard {

class TlsStream {
 public:
  using executor_type = TcpSocket::executor_type;
  using next_layer_type = TcpSocket;
  using ErrorCode = boost::system::error_code;

  // Takes the context current at the accept and holds it for the stream's
  // life: a reload replaces the context new connections take, not this one.
  TlsStream(TcpSocket&& socket, std::shared_ptr<asio::ssl::context> context);
  ~TlsStream();
  // OpenSSL's BIO points at this object: it never moves.
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  // Serves the connection from `executor`'s io_context from now on, between
  // operations (see MoveSocket): OpenSSL's state and the bytes it holds stay
  // with this object, which its BIO points at, so only the socket changes.
  void MoveTo(const executor_type& executor, ErrorCode& ec);
  TcpSocket& next_layer() { return socket_; }

  asio::awaitable<std::tuple<ErrorCode>> async_handshake(asio::ssl::stream_base::handshake_type);

  // Sends the closing alert and waits for the peer's.
  asio::awaitable<std::tuple<ErrorCode>> async_shutdown();

  // Without waiting: the bytes decrypted from what has arrived, up to the
  // buffer's size; `asio::error::would_block` when no whole record is here.
  std::size_t read_some(asio::mutable_buffer buffer, ErrorCode& ec);

  // Waits for the socket; with read_some, a read that holds no buffer while
  // it waits.
  template <class Token = asio::default_completion_token_t<executor_type>>
  auto async_wait(asio::socket_base::wait_type what, Token&& token = {}) {
    return socket_.async_wait(what, std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token = asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBuffers& buffers, Token&& token = {}) {
    return asio::async_compose<Token, void(ErrorCode, std::size_t)>(
        ReadOp{*this, FirstBuffer<asio::mutable_buffer>(buffers)}, token, socket_);
  }

  // Encrypts the front of `buffers` (see Encrypt) and completes once its
  // records are all with the kernel.
  template <class ConstBuffers, class Token = asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBuffers& buffers, Token&& token = {}) {
    return asio::async_compose<Token, void(ErrorCode, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, token, socket_);
  }

  // Plaintext taken by one write: a few records, so that a large message goes
  // out in steps and every step is seen by whoever watches the writes.
  static constexpr std::size_t kWriteChunk = 64 << 10;
  // What a write of several pieces joins at most: one full record.
  static constexpr std::size_t kJoinedBytes = 16 << 10;

 private:
  friend struct TlsBio;

  // An operation finished at once completes through the executor, never
  // inside the call that started it.
  enum class Step { start, waiting, done };

  struct ReadOp {
    TlsStream& stream;
    asio::mutable_buffer buffer;
    Step step = Step::start;

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, std::size_t n = 0) {
      if (step == Step::done || (step == Step::waiting && ec)) return self.complete(ec, n);
      n = stream.read_some(buffer, ec);
      if (ec == asio::error::would_block) {
        step = Step::waiting;
        return stream.socket_.async_wait(asio::socket_base::wait_read, std::move(self));
      }
      Finish(self, step, ec, n, stream.socket_);
    }
  };

  // Before it can encrypt, the library may have to read the peer's part of
  // a handshake (a renegotiation the peer started): then the write waits for
  // the peer's bytes and encrypts again. Bytes count as taken only once they
  // are encrypted.
  template <class ConstBuffers>
  struct WriteOp {
    TlsStream& stream;
    ConstBuffers buffers;
    Step step = Step::start;
    bool encrypted = false;
    std::size_t taken = 0;

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, std::size_t n = 0) {
      if (step == Step::done) return self.complete(ec, n);
      if (!ec && !encrypted) {
        taken = stream.Encrypt(buffers, ec);
        encrypted = !ec;
        if (ec == asio::error::would_block) ec = {};  // the library wants to read first
      }
      if (!ec) stream.SendPending(ec);
      if (ec == asio::error::would_block || (!ec && !encrypted)) {
        step = Step::waiting;
        auto what = ec ? asio::socket_base::wait_write : asio::socket_base::wait_read;
        return stream.socket_.async_wait(what, std::move(self));
      }
      Finish(self, step, ec, ec ? 0 : taken, stream.socket_);
    }
  };

  template <class Self>
  static void Finish(Self& self, Step& step, ErrorCode ec, std::size_t n, TcpSocket& socket) {
    if (step == Step::start) {
      step = Step::done;
      return asio::post(socket.get_executor(), asio::append(std::move(self), ec, n));
    }
    self.complete(ec, n);
  }

  template <class Buffer, class Buffers>
  static Buffer FirstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (Buffer(*it).size() != 0) return Buffer(*it);
    }
    return Buffer();
  }

  // One piece is encrypted where it lies. Several, such as an HTTP head in
  // its parts, are joined first: one record, not one per part.
  template <class ConstBuffers>
  std::size_t Encrypt(const ConstBuffers& buffers, ErrorCode& ec) {
    auto first = asio::buffer_sequence_begin(buffers);
    auto end = asio::buffer_sequence_end(buffers);
    if (first == end) return 0;
    if (std::next(first) == end) {
      asio::const_buffer piece(*first);
      std::size_t n = std::min(piece.size(), kWriteChunk);
      ec = EncryptBytes(piece.data(), n);
      return n;
    }
    std::array<char, kJoinedBytes> joined;
    std::size_t n = asio::buffer_copy(asio::buffer(joined), buffers);
    ec = EncryptBytes(joined.data(), n);
    return n;
  }

  ErrorCode EncryptBytes(const void* data, std::size_t size);

  // Sends what the kernel has not yet taken; would_block while some is left.
  void SendPending(ErrorCode& ec);
  asio::awaitable<ErrorCode> SendAllPending();

  // Runs one OpenSSL call and turns its outcome into an error value.
  template <class Call>
  ErrorCode Run(Call call);
  ErrorCode ErrorOf(int ssl_error);

  std::shared_ptr<asio::ssl::context> context_;
  TcpSocket socket_;
  SSL* ssl_ = nullptr;
  std::string pending_;           // records the kernel has not taken yet
  std::size_t pending_sent_ = 0;  // the front of pending_ already sent
  ErrorCode socket_error_;        // what the socket said during the last OpenSSL call
  GaugeHold open_{Metric::open_tls_connections};
};

}  // namespace switchboard
