#include "tls/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <climits>
#include <new>
#include <string_view>

namespace switchboard {

// The BIO between OpenSSL and the stream's socket: reads come straight from
// the socket, records go straight to it, and what it does not take waits in
// the stream's pending bytes, behind which every later record queues.
struct TlsBio {
  static const BIO_METHOD* Method() {
    static const BIO_METHOD* method = Make();
    return method;
  }

 private:
  static BIO_METHOD* Make() {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stream");
    if (method == nullptr) throw std::bad_alloc();
    BIO_meth_set_write(method, Write);
    BIO_meth_set_read(method, Read);
    BIO_meth_set_ctrl(method, Control);
    BIO_meth_set_create(method, Create);
    return method;
  }

  static TlsStream& StreamOf(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static int Read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    TlsStream& stream = StreamOf(bio);
    boost::system::error_code ec;
    std::size_t n =
        stream.socket_.read_some(asio::buffer(data, static_cast<std::size_t>(size)), ec);
    if (!ec) return static_cast<int>(n);
    if (ec == asio::error::would_block) {
      BIO_set_retry_read(bio);
      return -1;
    }
    stream.socket_error_ = ec;
    return ec == asio::error::eof ? 0 : -1;
  }

  static int Write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    TlsStream& stream = StreamOf(bio);
    std::string_view bytes(data, static_cast<std::size_t>(size));
    if (stream.pending_.empty()) {
      boost::system::error_code ec;
      std::size_t n = stream.socket_.write_some(asio::buffer(bytes), ec);
      if (ec && ec != asio::error::would_block) {
        stream.socket_error_ = ec;
        return -1;
      }
      bytes.remove_prefix(ec ? 0 : n);
    }
    stream.pending_.append(bytes);
    return size;
  }

  // Writes are never buffered here, so a flush has nothing to do.
  static long Control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }
};

TlsStream::TlsStream(TcpSocket&& socket, std::shared_ptr<asio::ssl::context> context)
    : context_(std::move(context)), socket_(std::move(socket)) {
  ssl_ = SSL_new(context_->native_handle());
  BIO* bio = BIO_new(TlsBio::Method());
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // Record buffers go back while empty; each read takes all the socket has.
  // A write tried again after the library had to read first may hand over
  // its bytes from another place (pieces are joined into a fresh copy).
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl_, 1);
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::MoveTo(const executor_type& executor, ErrorCode& ec) {
  if (socket_.get_executor() == executor) return;
  socket_ = MoveSocket(socket_, executor, ec);
  if (!ec) socket_.non_blocking(true, ec);
}

template <class Call>
boost::system::error_code TlsStream::Run(Call call) {
  ERR_clear_error();
  socket_error_ = {};
  int result = call();
  return result > 0 ? ErrorCode() : ErrorOf(SSL_get_error(ssl_, result));
}

boost::system::error_code TlsStream::ErrorOf(int ssl_error) {
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_SSL:
      break;
    default:
      return asio::ssl::error::unexpected_result;
  }
  // The socket's own failure comes first; its end is a truncation unless the
  // closing alert came before it.
  if (socket_error_ == asio::error::eof) {
    bool alerted = (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
    return alerted ? ErrorCode(asio::error::eof) : ErrorCode(asio::ssl::error::stream_truncated);
  }
  if (socket_error_) return socket_error_;
  unsigned long code = ERR_get_error();
  if (code == 0 && ssl_error == SSL_ERROR_SYSCALL)
    return asio::ssl::error::unspecified_system_error;
  return ErrorCode(static_cast<int>(code), asio::error::get_ssl_category());
}

std::size_t TlsStream::read_some(asio::mutable_buffer buffer, ErrorCode& ec) {
  ec = {};
  auto* data = static_cast<char*>(buffer.data());
  std::size_t total = 0;
  // One call gives one record at most: go on while whole records wait in
  // OpenSSL's buffer, so that the caller sees them all at once.
  while (total < buffer.size()) {
    std::size_t n = 0;
    ErrorCode step =
        Run([&] { return SSL_read_ex(ssl_, data + total, buffer.size() - total, &n); });
    total += n;
    if (step) {
      if (total == 0) ec = step;  // an error after data is found again by the next call
      break;
    }
    if (!SSL_has_pending(ssl_)) break;
  }
  return total;
}

boost::system::error_code TlsStream::EncryptBytes(const void* data, std::size_t size) {
  if (size == 0) return {};
  std::size_t written = 0;
  return Run([&] { return SSL_write_ex(ssl_, data, size, &written); });
}

void TlsStream::SendPending(ErrorCode& ec) {
  while (pending_sent_ < pending_.size()) {
    std::string_view rest = std::string_view(pending_).substr(pending_sent_);
    std::size_t n = socket_.write_some(asio::buffer(rest), ec);
    if (ec) return;
    pending_sent_ += n;
  }
  std::string().swap(pending_);  // nothing is held while the connection is quiet
  pending_sent_ = 0;
}

asio::awaitable<boost::system::error_code> TlsStream::SendAllPending() {
  for (;;) {
    ErrorCode ec;
    SendPending(ec);
    if (ec != asio::error::would_block) co_return ec;
    auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_write);
    if (wait_ec) co_return wait_ec;
  }
}

asio::awaitable<std::tuple<boost::system::error_code>> TlsStream::async_handshake(
    asio::ssl::stream_base::handshake_type type) {
  if (type == asio::ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  for (;;) {
    ErrorCode ec = Run([this] { return SSL_do_handshake(ssl_); });
    // Each flight, or the alert that ends a failed handshake, goes out whole.
    if (ErrorCode sent = co_await SendAllPending()) co_return sent;
    if (ec != asio::error::would_block) co_return ec;
    auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_read);
    if (wait_ec) co_return wait_ec;
  }
}

asio::awaitable<std::tuple<boost::system::error_code>> TlsStream::async_shutdown() {
  for (;;) {
    ErrorCode ec = Run([this] {
      int result = SSL_shutdown(ssl_);
      return result == 0 ? SSL_shutdown(ssl_) : result;  // sent ours; now the peer's
    });
    if (ErrorCode sent = co_await SendAllPending()) co_return sent;
    if (ec != asio::error::would_block) co_return ec;
    auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_read);
    if (wait_ec) co_return wait_ec;
  }
}

}  // namespace switchboard
