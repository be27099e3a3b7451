#include "endpoint/peer.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <mutex>
#include <vector>

#include "endpoint/frames.hpp"
#include "endpoint/log.hpp"

namespace switchboard {
namespace {

// Version-4 UUIDs from the operating system's cryptographic source.
boost::uuids::uuid NewUuid() {
  thread_local boost::uuids::random_generator generator;
  return generator();
}

void LogDropped(WSMsg&) { Log("write: connection closed"); }

// Up to this many queued messages go out in one write.
constexpr std::size_t kMaxBatch = 64;

}  // namespace

WSPeer::WSPeer(asio::any_io_executor executor, std::shared_ptr<WebSocketConnection> conn)
    : uuid_(NewUuid()),
      uuid_text_(boost::uuids::to_string(uuid_)),
      conn_(std::move(conn)),
      answers_(std::move(executor), kOutgoingQueueCapacity, LogDropped) {}

asio::awaitable<void> WSPeer::Answer(WSMsg msg) { co_await answers_.Push(std::move(msg)); }

void WSPeer::AnswerDetached(WSMsg msg) { answers_.PushDetached(std::move(msg)); }

asio::awaitable<void> WSPeer::WorkAnswers() {
  const std::string sending_line = "sending on:  " + uuid_text_;
  std::vector<WSMsg> batch;
  std::string json, frames;
  for (;;) {
    batch.clear();
    if (co_await answers_.PopSome(batch, kMaxBatch) == 0) co_return;
    frames.clear();
    Progress(sending_line, batch.size());
    for (const WSMsg& msg : batch) {
      json.clear();
      AppendWSMsg(msg, json);
      ws::AppendFrameHeader(frames, ws::Opcode::binary, json.size());
      frames.append(json);
    }
    if (Error e = co_await conn_->WriteFrames(frames)) {
      for (std::size_t i = 0; i < batch.size(); ++i) Log("write: " + e.text());
    }
  }
}

}  // namespace switchboard
