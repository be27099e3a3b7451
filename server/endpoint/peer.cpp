#include "endpoint/peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <mutex>
#include <vector>

#include "common/log.hpp"
#include "endpoint/websocket/frames.hpp"

namespace switchboard {
namespace {

// Version-4 UUIDs from the operating system's cryptographic source.
boost::uuids::uuid NewUuid() {
  thread_local boost::uuids::random_generator generator;
  return generator();
}

void LogDropped(WSMsg&) { Log("write: connection closed"); }

}  // namespace

WSPeer::WSPeer(asio::any_io_executor executor, std::shared_ptr<WebSocketConnection> conn,
               const Limits& limits)
    : uuid_(NewUuid()),
      uuid_text_(boost::uuids::to_string(uuid_)),
      executor_(executor),
      conn_(std::move(conn)),
      limits_(limits),
      answers_(executor, limits.outgoing_queue_messages, LogDropped),
      answers_written_signal_(executor) {
  answers_.SetOnReady([this] { startWriter(); });
}

void WSPeer::startWriter() {
  asio::co_spawn(executor_, WorkAnswers(shared_from_this()), asio::detached);
}

asio::awaitable<void> WSPeer::Answer(WSMsg msg) { co_await answers_.Push(std::move(msg)); }

void WSPeer::AnswerDetached(WSMsg msg) { answers_.PushDetached(std::move(msg)); }

asio::awaitable<void> WSPeer::WorkAnswers(std::shared_ptr<WSPeer> peer) {
  const std::string sending_line = "sending on:  " + peer->uuid_text_;
  std::vector<WSMsg> batch;
  std::string json, frames;
  for (;;) {
    batch.clear();
    if (co_await peer->answers_.PopSome(batch, peer->limits_.write_batch_messages) == 0) {
      peer->answers_written_ = true;  // closed and drained
      peer->answers_written_signal_.cancel();
      co_return;
    }
    frames.clear();
    Progress(sending_line, batch.size());
    for (const WSMsg& msg : batch) {
      json.clear();
      AppendWSMsg(msg, json);
      ws::AppendFrameHeader(frames, ws::Opcode::binary, json.size());
      frames.append(json);
    }
    if (Error e = co_await peer->conn_->WriteFrames(frames)) {
      for (std::size_t i = 0; i < batch.size(); ++i) Log("write: " + e.text());
    }
  }
}

asio::awaitable<void> WSPeer::AwaitAnswersWritten(std::chrono::steady_clock::duration limit) {
  answers_written_signal_.expires_after(limit);
  if (!answers_written_) {
    co_await answers_written_signal_.async_wait();
  }
  if (answers_written_) co_return;
  conn_->Abort();
  answers_written_signal_.expires_at(std::chrono::steady_clock::time_point::max());
  while (!answers_written_) {
    co_await answers_written_signal_.async_wait();
  }
}

}  // namespace switchboard
