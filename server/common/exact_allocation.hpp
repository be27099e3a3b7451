#pragma once
// Completion handlers whose operation is allocated to its own size.
//
// Asio allocates an operation from blocks it recycles per thread, handing
// out any cached block that is large enough. An operation that stays
// pending for long, such as a wait for an idle client, may so hold a much
// larger block left by an earlier operation for as long as it waits.

#include <cstddef>
#include <memory>
#include <utility>

namespace switchboard {

// operator new and delete, sized to fit; not std::allocator, which Asio
// replaces with its recycling allocator.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() noexcept = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

// Wraps `body`; unlike asio::bind_allocator it leaves the handler without
// an associated executor of its own, so the operation tracks work on the
// I/O executor alone.
template <class Body>
class ExactlyAllocated {
 public:
  using allocator_type = ExactAllocator<void>;
  explicit ExactlyAllocated(Body body) : body_(std::move(body)) {}
  allocator_type get_allocator() const noexcept { return {}; }
  template <class... Args>
  void operator()(Args&&... args) {
    body_(std::forward<Args>(args)...);
  }

 private:
  Body body_;
};

}  // namespace switchboard
