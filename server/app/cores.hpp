#pragma once
// One io_context per core, each run by one thread of its own. A connection
// is placed on one of them when it is accepted and stays there (a session in
// a named room moves once, before its upgrade's answer, to its room's core):
// its reads, writes, timers and handlers never cross threads, so it needs no
// strand.
// Work for a connection from elsewhere (a relayed message, a ping from the
// sweep, a stop) crosses by posting to its io_context.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace switchboard {

class Cores {
 public:
  // `count` io_contexts (at least one).
  explicit Cores(unsigned count);

  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  // Core 0: where the process's own tasks run (accept loops, the sweep,
  // housekeeping, signals, metrics).
  boost::asio::io_context& first() { return *contexts_.front(); }
  // Core `index` modulo size().
  boost::asio::io_context& at(std::size_t index) { return *contexts_[index % contexts_.size()]; }
  // The executor of the next core in turn, for a newly accepted connection.
  boost::asio::any_io_executor Next();
  // The executor of the core `name` hashes to among those Next() hands
  // out: the same core for the same name, for the life of the process.
  boost::asio::any_io_executor ForName(std::string_view name) const;
  // The index of the core whose io_context runs `executor`; size() for none.
  unsigned IndexOf(const boost::asio::any_io_executor& executor) const;
  // Leaves core 0 to the process's own tasks (when there are other cores):
  // with several nodes, it carries all of the node's Redis traffic.
  void ReserveFirst() { reserve_first_ = contexts_.size() > 1; }

  // Runs every core, core 0 on the calling thread, until Stop(); returns
  // once every thread has finished.
  void Run();
  void Stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  // The first core Next() and ForName() hand out.
  std::size_t FirstServing() const { return reserve_first_ ? 1 : 0; }

  std::atomic<std::size_t> next_{0};
  bool reserve_first_ = false;  // set before serving starts
};

// The cores this process may run on (its CPU affinity), at least one.
unsigned UsableCores();

}  // namespace switchboard
