#pragma once
// The id table of a lobby that several nodes share through one Redis. The
// table itself lives in Redis and changes only through the scripts of
// scripts.hpp; each node keeps a view of it fed by the lobby's events, and
// answers lookups from that view. Relays to a holder on another node travel
// on that node's relay channel, unstamped: that node stamps them with the id
// their sender holds when they arrive, and tells the sender's node what it
// has taken, which bounds what each sender may have on their way.
//
// What runs where: the Redis connections, the event stream, housekeeping,
// the heartbeat (and with it the windows' check for overdue relays), the
// acknowledgements and their sweep run on one executor (`executor`, a strand
// of core 0); handlers
// run on their connections' cores and cross to it with co_spawn; relays for
// other nodes cross through the outbox, which the executor empties once
// a turn, every node's share in one publish. The
// view and the table of this node's connections are shared under one
// mutex, never held across a suspension; notifications are handed out
// under it with SendDetached and relays with PlaceInLine, which never wait.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/awaitable.hpp"
#include "common/brief_mutex.hpp"
#include "common/limits.hpp"
#include "endpoint/endpoint.hpp"
#include "signalling/cluster/events.hpp"
#include "signalling/cluster/heartbeat.hpp"
#include "signalling/cluster/hiredis_asio.hpp"
#include "signalling/cluster/lobby_view.hpp"
#include "signalling/cluster/redis_url.hpp"
#include "signalling/cluster/signal.hpp"
#include "signalling/lobby.hpp"

namespace switchboard {

// A connection of this node that relays to other nodes, as its records name it.
struct RelaySender {
  std::string node, room, token;
};

// The numbers of a connection's last relay handed over towards one node
// (under the outbox's lock).
struct HandedOver {
  std::uint64_t seq = 0, bytes = 0;
};

// A relay for a holder on another node, as its sender's window counted it.
struct RemoteRelay {
  std::shared_ptr<const RelaySender> sender;
  std::shared_ptr<const std::string> to;  // the holder's node
  std::shared_ptr<HandedOver> handed;     // its window's, towards that node
  std::uint64_t seq = 0, bytes = 0;
  std::string holder;  // the target's connection when sent
};

class ClusterLobby : public Lobby {
 public:
  // `shown_url` is the URL as it may be logged (without its password).
  // `serves_room` says which rooms are this lobby's, when others are elsewhere
  // (several shards): losing Redis ends only their sessions. None: every room.
  using RoomFilter = std::function<bool(const std::string& room)>;
  ClusterLobby(RedisUrl url, std::string shown_url, std::shared_ptr<ClosedPeerQueue> closed_peers,
               Endpoint& endpoint, boost::asio::any_io_executor executor, const Limits& limits,
               RoomFilter serves_room = {});

  // Connects, joins the lobby as a new node and starts housekeeping and the
  // heartbeat; the error says why Redis cannot be used.
  boost::asio::awaitable<Error> Start();
  // False while this node is out of the lobby (Redis unreachable), resuming
  // after a lost connection, its lease has lapsed or the lobby is settling:
  // upgrades are refused.
  bool Available() const { return available_ && !resuming_ && lease_.Serves(Lease::Clock::now()); }
  // A graceful stop: releases every id of this node at once.
  boost::asio::awaitable<void> Leave();
  // The named rooms this lobby serves now, for the other shards' room limit.
  std::size_t RoomsServed() const { return rooms_served_.load(); }
  // With several shards: the rooms the others serve, counted by the room limit
  // with this lobby's own. Set before the lobby starts.
  void CountRoomsElsewhere(std::function<std::size_t()> elsewhere) {
    rooms_elsewhere_ = std::move(elsewhere);
  }
  // Releases the ids of closed peers of this lobby's rooms, on its Redis executor.
  boost::asio::awaitable<void> ReleaseBatch(std::vector<std::shared_ptr<Peer>> closed);

  Error Serving(const Peer&) override { return ServingNow(); }

 protected:
  std::size_t IdsHeldBy(const Peer& peer) const override;
  Error RoomAdmits(const Peer& peer) const override;
  boost::asio::awaitable<Error> AssignId(std::shared_ptr<Peer> peer) override;
  RelayRoute Route(std::int64_t target, const Peer& sender, Envelope& relay,
                   BudgetCharge& charge) override;
  RelayRoute RouteLocked(std::int64_t target, const Peer& sender, Envelope& relay,
                         BudgetCharge& charge, RemoteRelay& remote);
  boost::asio::awaitable<void> ReleaseClosed(
      const std::vector<std::shared_ptr<Peer>>& closed) override;

 private:
  friend class ShardedLobby;  // hands each room's steps to its shard's lobby
  enum Script { hello, join, release, beat, reap, resume, script_count };

  Error ServingNow();

  boost::asio::awaitable<Error> StartHere();
  boost::asio::awaitable<Error> Enter();
  boost::asio::awaitable<Error> Connect();
  // Through sentinels: asks one of them in turn, twice a heartbeat interval,
  // where the master is; one that names another than this node's (a
  // fail-over, or a master that came back and was failed over all the same)
  // makes the node resume there, as for a lost connection.
  boost::asio::awaitable<void> WatchMaster(std::uint64_t generation);
  boost::asio::awaitable<Error> LoadScripts();
  boost::asio::awaitable<Error> Greet();
  boost::asio::awaitable<RedisReply> Run(Script script, std::vector<std::string> args);
  boost::asio::awaitable<void> LeaveHere();
  boost::asio::awaitable<void> Rejoin(std::string old_node);
  // Hands a relay that route counted as `remote` to its holder's node, which stamps it.
  boost::asio::awaitable<Error> Forward(std::int64_t target, RemoteRelay remote, Envelope relay);
  // A sender that waits for its relay's publish to be answered.
  struct PublishWait {
    std::shared_ptr<Wakeup> woken;
    Error error;
  };
  // Relays handed over towards one node, for the next publish there, in the
  // order they were handed over.
  struct OutBatch {
    std::shared_ptr<const RelaySender> first;  // names the sending node
    std::shared_ptr<const std::string> to;     // the holder's node
    std::string channel;                       // its relay channel
    std::string record;       // PUBLISH of a relay batch (events.hpp), framed in place
    std::size_t body_at = 0;  // where the batch starts in `record`
    std::size_t relays = 0;
    std::vector<std::shared_ptr<PublishWait>> waits;
  };
  // From any thread: into the outbox, which the Redis executor empties soon.
  void HandOver(std::int64_t target, const RemoteRelay& remote, const Envelope& relay,
                std::shared_ptr<PublishWait> wait);
  // On the Redis executor: every batch in the outbox, one publish each.
  void DrainOutbox();
  void PublishRelays(OutBatch batch);
  // Relays of `body` (a batch) that were never published: their windows and
  // the node's share give them back.
  void RefuseRelays(std::string_view body, const std::string& to);
  void RefuseLocked(std::string_view token, const std::string& to, std::uint64_t seq,
                    std::uint64_t bytes);
  boost::asio::awaitable<Error> JoinHere(std::string token, std::string room);
  // A named room's channels, subscribed before this node's first join into
  // it (counted in `joins` until the join is done) and given up a while after
  // its last member here is released.
  boost::asio::awaitable<Error> EnterRoom(const std::string& room);
  void SyncRoom(const std::string& room, std::int64_t seq, const RedisReply& table,
                const RedisReply& last);
  void LeaveRoomLater(const std::string& room);
  boost::asio::awaitable<void> LeaveRoomAfter(std::string room, std::uint64_t generation);
  void LeaveRoomIfIdle(const std::string& room);
  // A publish's outcome: `unconfirmed` when the connection was lost with
  // the command sent, so that Redis may or may not have run it.
  // `unheard`: Redis ran it, and no node heard the channel (its node is
  // reconnecting, or gone).
  struct Published {
    Error error;
    bool unconfirmed = false;
    bool timed_out = false;  // unconfirmed for want of an answer in time, the connection still up
    bool unheard = false;    // published, but no node hears the channel
  };
  static Published PublishOutcome(const RedisReply& reply, const std::string& channel);
  void RelaysPublished(std::size_t relays, const std::vector<std::shared_ptr<PublishWait>>& waits,
                       const Published& published);
  // `count` relays whose publish may or may not have run.
  void CountUnconfirmed(bool timed_out, std::size_t count);
  boost::asio::awaitable<void> ReportTimedOut();
  boost::asio::awaitable<bool> Applied(const std::string& room, std::int64_t seq);
  void Settle(Lease::Clock::time_point sent, std::chrono::milliseconds settling);
  void StartHeartbeat();
  Error RoomAdmitsLocked(const std::string& room) const;
  boost::asio::awaitable<BeatResult> BeatOnce();
  // Releases a join of this node whose connection was released meanwhile.
  boost::asio::awaitable<void> ReleaseOrphan(std::string token, std::string room);
  // The tokens of the closed connections that joined, by room.
  std::map<std::string, std::vector<std::string>> ReleaseClosedTokens(
      const std::vector<std::shared_ptr<Peer>>& closed);

  void OnMessage(std::uint64_t generation, std::string_view channel, std::string_view message);
  void OnRoomEvent(const std::string& room, std::string_view message);
  void ApplyEvent(const std::string& room, const LobbyEvent& event);
  // A record on this node's relay channel: a batch of relays, or an acknowledgement.
  void DeliverRelays(std::string_view text);
  void TakeWordOnRelays(std::string_view text);
  // An acknowledgement, a request or a poll, on `node`'s relay channel.
  void PublishWord(const std::string& node, const std::string& record, std::string_view what);

  // The window of relays from one of this node's connections to other nodes.
  using Clock = std::chrono::steady_clock;
  // Towards one node, counted from the first relay.
  struct Credit {
    std::shared_ptr<const std::string> node;  // that node
    std::shared_ptr<HandedOver> handed = std::make_shared<HandedOver>();
    std::uint64_t sent = 0, sent_bytes = 0;          // handed to Forward
    std::uint64_t taken = 0, taken_bytes = 0;        // acknowledged by that node
    std::uint64_t received = 0, received_bytes = 0;  // read from Redis by that node
    Clock::time_point heard;                         // its last word about them
    Clock::time_point last_sent;                     // the latest relay towards it
    // Runs of relays refused before they were published, beyond what that
    // node has received: counted neither as waiting there nor in the share.
    // Once a later relay arrives, that node's numbers jump past them and its
    // acknowledgements cover them. A sender refused while its node reconnects
    // adds to one run.
    struct RefusedRun {
      std::uint64_t first = 0, last = 0, bytes = 0;
    };
    std::vector<RefusedRun> refused;
  };
  struct Amount {
    std::uint64_t relays = 0, bytes = 0;
  };
  static Amount Refused(const Credit& credit);
  // Sent and not yet taken by that node, or not yet read by it.
  static Amount Untaken(const Credit& credit);
  static Amount Unread(const Credit& credit);
  struct Window {
    std::shared_ptr<const RelaySender> sender;          // as relay records name it
    std::map<std::string, Credit, std::less<>> credit;  // by node
    std::shared_ptr<Wakeup> waiting;                    // the sender's, while it waits for room
    bool awaiting = false;                              // listed in `awaiting_`
  };
  // Under the mutex: counts a relay of `bytes` against the window, or says
  // to wait; gives room back from nodes that have gone or fallen silent.
  // Counted: `remote` says what to hand over.
  RelayRoute CountAgainstWindow(Window& window, const LobbyView& view, const Peer& sender,
                                const std::string& token, const Holder& holder, std::uint64_t bytes,
                                Clock::time_point now, RemoteRelay& remote);
  bool HasRoom(const Window& window, const std::string& node, std::uint64_t bytes) const;
  void Reclaim(Window& window, const LobbyView& view, const std::string& token);
  void ReclaimOverdue();
  void ForgetStaleCredits(Window& window, Clock::time_point now);
  // What all of this node's connections have sent towards one node that it
  // has not yet read from Redis, and the senders waiting for it to shrink:
  // what Redis may be holding for that node's subscriber.
  struct NodeShare {
    std::uint64_t relays = 0, bytes = 0;
    std::vector<std::weak_ptr<Wakeup>> waiting;
  };
  // Under the mutex: the share of `node` grows by what was sent, shrinks by what was taken.
  void GiveBack(const std::string& node, std::uint64_t relays, std::uint64_t bytes);
  void GiveBackAll(const Window& window);
  void ApplyAck(const RelayAck& ack);
  // Back on Redis, or polled by a node that is: publishes what the outbox
  // holds, then asks each node that may hold relays of this node's
  // connections (or only `to`) for what it has taken (its acknowledgement
  // may have been lost, or the relays themselves).
  void AskForAcks(const std::string* to);
  // Back on Redis: the nodes that may have relays lost on the way here are
  // polled for their requests.
  void PollSenders();
  // On the receiving side: what the asking node had handed over and this
  // one never read is lost; every one of its connections is told again.
  void AnswerAckRequest(const AckRequest& request);

  // What this node has taken of the relays from one connection of another
  // node. Kept for two heartbeats' life after its last relay, so that a gap
  // in the numbers of a sender that relays now and then is seen too.
  struct Inbound {
    std::uint64_t seq = 0, bytes = 0;            // the highest numbers received
    std::uint64_t parked = 0, parked_bytes = 0;  // of those, waiting for room in a queue
    std::uint64_t acked = 0, acked_bytes = 0;    // what the last acknowledgement said
    std::uint64_t acked_received = 0, acked_received_bytes = 0;  // and of what was received
    Clock::time_point last;                                      // its latest relay
    bool retell = false;  // said at the next round, moved or not
    bool due = false;     // in `acks_due_`
  };
  using InboundFrom = std::unordered_map<std::string, Inbound, TextHash, std::equal_to<>>;
  // One relay of the batch from `node`, stamped and placed under the mutex.
  void TakeRelay(const std::string& node, InboundFrom::value_type& entry, const RelayEntry& relay,
                 std::string& scratch);
  void RelayParkedDone(std::uint64_t generation, const std::string& node, const std::string& token,
                       std::uint64_t bytes);
  // The entry goes into the next acknowledgement round.
  void NoteTaken(const std::string& node, InboundFrom::value_type& entry);
  void MarkDue(const std::string& node, InboundFrom::value_type& entry);
  void ArmAcks(Clock::time_point at);
  void SendAcks();
  // Once a heartbeat interval: forgets senders silent for a heartbeat's life,
  // and tells those whose relays wait here for room that they are held.
  void SweepInbound();
  void ArmSweep();
  // Every entry (of `node`, or of all nodes) is told again at once.
  void RetellAcks(const std::string* node);
  void FireWaiters(const std::string& room, bool all);
  // Counts this node out of the lobby, unless it has already rejoined since
  // `generation`: its lease ends at once, its sessions right after. On the Redis executor.
  void GoOut(std::uint64_t generation, std::string reason);
  void Disconnect();

  // Resuming. A lost connection (or a view that cannot follow the events any
  // more) while the lease holds: the sessions stay, the views are kept as
  // the clients were last told them, and the node reconnects until its lease
  // lapses. Back on Redis, it says what its live connections hold (the
  // resume script), takes the tables as they are then and waits for the
  // other nodes it knew of to come back (or for a heartbeat's life) before
  // it tells its clients what changed.
  void LoseRedis(std::uint64_t generation, std::string reason);
  void Freeze();
  boost::asio::awaitable<void> Resume(std::uint64_t generation);
  boost::asio::awaitable<Error> ResumeOnce(std::uint64_t generation);
  std::vector<std::string> ResumeArgs(const std::vector<std::string>& rooms);
  void ApplyResume(const std::vector<std::string>& rooms, const RedisReply& reply);
  boost::asio::awaitable<void> WatchLease(std::uint64_t generation);
  // Until every node of `watched` (name -> its heartbeat's value at the
  // resume) has renewed its heartbeat on this Redis, or `until`.
  boost::asio::awaitable<void> AwaitOthers(std::uint64_t generation,
                                           std::map<std::string, std::string> watched,
                                           Clock::time_point until);
  // Tells this node's clients how their rooms changed since they were last told.
  void Unfreeze();
  // Until then a relay reaches or is stamped by a connection only under an
  // id it was told it holds: the tables move ahead of what the clients know.
  // Under the mutex; true when nothing is held back.
  bool ToldHolds(std::string_view room, std::int64_t id, const Holder& holder) const;
  bool ToldAsStamped(const std::string& room, const Holder& holder, std::int64_t stamp) const;
  // Waits, at most a heartbeat's life, until the node is back and in step.
  boost::asio::awaitable<Error> InStep();
  // This node's open connections in the default room, or in `room`.
  std::string OpenCount() const;
  std::string OpenCountIn(const std::string& room) const;
  // The view of the room's table; none for a named room this node does not serve.
  LobbyView* ViewLocked(std::string_view room);
  const LobbyView* ViewLocked(std::string_view room) const;

  const RedisUrl url_;
  const std::string shown_url_;
  const RoomFilter serves_room_;
  Endpoint& endpoint_;
  boost::asio::any_io_executor redis_executor_;

  // On the Redis executor.
  std::unique_ptr<RedisConnection> commands_, subscriber_;
  std::uint64_t generation_ = 0;          // one per membership of the lobby
  HostPort master_;                       // where the connections go, through sentinels
  std::size_t answering_sentinel_ = 0;    // the one that named it, asked first next time
  std::uint64_t watched_generation_ = 0;  // WatchMaster's, which one runs per generation
  std::string node_, epoch_;
  std::array<std::string, script_count> shas_;
  bool synced_ = false;
  std::vector<LobbyEvent> early_;  // events that came before the snapshot
  std::multimap<std::pair<std::string, std::int64_t>, Signal*> waiters_;  // by room, then event
  // The named rooms whose channels this node hears or is about to.
  struct RoomChannels {
    bool confirmed = false;                          // the subscription is confirmed
    bool leaving = false;                            // a check to give the channels up is due
    std::chrono::steady_clock::time_point leave_at;  // not before then: the last release's events
    std::size_t joins = 0;                           // joins into the room under way here
    std::vector<std::shared_ptr<Signal>> waiting;    // joins waiting for the confirmation
  };
  std::unordered_map<std::string, RoomChannels> channels_;
  std::atomic<bool> available_{false};
  std::atomic<bool> resuming_{false};  // the connection was lost; sessions kept, joins wait
  // Messages that came while the node resumes, applied once the views have their snapshots.
  bool holding_ = false;
  Clock::time_point settled_at_;  // joins wait until then after a resume into an emptied Redis
  std::vector<std::pair<std::string, std::string>> held_;
  Lease lease_;  // written on the Redis executor, read by every handler
  std::atomic<std::size_t> relays_in_flight_{0};  // published, not yet answered
  std::size_t unconfirmed_ = 0;  // relays whose publish lost its answer, not yet reported
  std::size_t timed_out_ = 0;    // relays whose publish had no answer in time, not yet reported
  // Relays taken from other nodes' connections, by their node, then token;
  // and when the next acknowledgement goes out (on that node's relay channel).
  std::unordered_map<std::string, InboundFrom, TextHash, std::equal_to<>> inbound_;
  // The entries of the next acknowledgement round, with their sender's node
  // (the maps' elements stay where they are; a listed one is never erased
  // but with the whole map, and the list with it).
  struct AckDue {
    const std::string* node;
    InboundFrom::value_type* entry;
  };
  std::vector<AckDue> acks_due_;
  std::uint64_t inbound_generation_ = 0;  // one per clearing of inbound_ (a new node)
  Timer ack_timer_, sweep_timer_;
  bool sweep_armed_ = false;
  Clock::time_point acks_at_ = Clock::time_point::max();
  bool acks_soon_ = false;               // armed within the batching delay
  std::set<std::string> fenced_logged_;  // nodes whose relays were dropped for want of an id

  mutable BriefMutex mutex_;  // guards the views, local_ and windows_
  LobbyView view_;            // the default room's
  // A named room this node serves: its view, fed by the room's channel once
  // it has its snapshot (from this node's first join into it).
  struct RoomView {
    LobbyView view;
    bool synced = false;
    std::vector<LobbyEvent> early;  // events that came before the snapshot
  };
  std::unordered_map<std::string, RoomView, TextHash, std::equal_to<>> rooms_;
  std::atomic<std::size_t> rooms_served_{0};      // rooms_.size(), set with each change
  std::function<std::size_t()> rooms_elsewhere_;  // the other shards' rooms
  // After a resume, until the other nodes are back: each room's table as
  // this node's clients were last told it (by room name); events change the
  // views meanwhile without telling them.
  std::unordered_map<std::string, std::map<std::int64_t, Holder>, TextHash, std::equal_to<>> told_;
  std::atomic<bool> deferring_{false};
  // This node's joined connections in each named room that has some.
  std::unordered_map<std::string, std::size_t> local_in_room_;
  // The tokens of this node's joins under way, per room, counted by the room
  // limits until the view has them.
  std::unordered_map<std::string, std::vector<std::string>> joining_;
  // This node's connections that joined, by token (the UUID's text).
  std::unordered_map<std::string, std::shared_ptr<Peer>> local_;
  // The windows of this node's connections that sent to other nodes, by token.
  std::unordered_map<std::string, Window> windows_;
  // The tokens of windows that may have relays not yet acknowledged.
  std::vector<std::string> awaiting_;
  // Their sum towards each node.
  std::unordered_map<std::string, NodeShare> shares_;

  // Relays handed over and not yet published, oldest batch first, and
  // whether the Redis executor has been asked to publish them.
  BriefMutex outbox_mutex_;
  std::vector<OutBatch> outbox_;
  bool drain_posted_ = false;
};

}  // namespace switchboard
