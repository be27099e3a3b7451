#include "app/cores.hpp"

#include <sched.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <thread>

namespace switchboard {

namespace asio = boost::asio;

Cores::Cores(unsigned count) {
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    // Hint 1: one thread runs each context; posts from other threads stay safe.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
    // An io_context opens its reactor's descriptors on first use; open them
    // now, so that a process short of descriptors fails at start-up, not
    // at a connection's first read.
    asio::steady_timer opens_reactor(*contexts_.back());
  }
}

asio::any_io_executor Cores::Next() {
  const std::size_t first = FirstServing();
  const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed);
  return contexts_[first + turn % (contexts_.size() - first)]->get_executor();
}

// FNV-1a: fixed, so a name's core does not depend on the library's hash.
asio::any_io_executor Cores::ForName(std::string_view name) const {
  constexpr std::uint64_t kOffsetBasis = 14695981039346656037ull;
  constexpr std::uint64_t kPrime = 1099511628211ull;
  std::uint64_t hash = kOffsetBasis;
  for (unsigned char c : name) hash = (hash ^ c) * kPrime;
  const std::size_t first = FirstServing();
  return contexts_[first + hash % (contexts_.size() - first)]->get_executor();
}

unsigned Cores::IndexOf(const asio::any_io_executor& executor) const {
  const auto* core = executor.target<asio::io_context::executor_type>();
  for (std::size_t i = 0; core && i < contexts_.size(); ++i) {
    if (&core->context() == contexts_[i].get()) return static_cast<unsigned>(i);
  }
  return size();
}

void Cores::Run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([context = contexts_[i].get()] { context->run(); });
  }
  contexts_.front()->run();
  for (std::thread& t : threads) t.join();
}

void Cores::Stop() {
  for (auto& context : contexts_) context->stop();
}

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace switchboard
