/*
 * Counts open connections per address key in one table behind a mutex. Take adds one and returns a
 * Slot; releasing or destroying that Slot calls Give, which takes it off again. An entry goes when
 * its count reaches zero, so the table does not grow with past clients. Slots point back at the
 * count, which must outlive them.
 */
#include "access/connection_count.hpp"

#include <algorithm>
#include <string_view>

namespace switchboard {

ConnectionCount::Key ConnectionCount::KeyOf(const IpAddress& address) {
  IpAddress plain = Unmapped(address);
  Key key;
  if (plain.is_v4()) {
    auto bytes = plain.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  } else {
    auto bytes = plain.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.begin() + 8, key.bytes.begin());  // the /64
    key.v6 = true;
  }
  return key;
}

std::size_t ConnectionCount::KeyHash::operator()(const Key& key) const noexcept {
  std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  return std::hash<std::string_view>{}(bytes) ^ static_cast<std::size_t>(key.v6);
}

ConnectionCount::Slot& ConnectionCount::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    count_ = other.count_;
    key_ = other.key_;
    // Only one of the two may give the connection back.
    other.count_ = nullptr;
  }
  return *this;
}

void ConnectionCount::Slot::Release() {
  if (count_) count_->Give(key_);
  count_ = nullptr;
}

ConnectionCount::Slot ConnectionCount::Take(const IpAddress& address) {
  Key key = KeyOf(address);
  std::lock_guard lock(mutex_);
  std::size_t& open = open_[key];
  if (open >= per_address_) {
    // The lookup above inserted a zero entry if there was none; with a limit of 0 it would stay
    // behind for each refused address.
    if (open == 0) open_.erase(key);
    return {};
  }
  ++open;
  return Slot(this, key);
}

std::size_t ConnectionCount::Open(const IpAddress& address) const {
  std::lock_guard lock(mutex_);
  auto found = open_.find(KeyOf(address));
  return found == open_.end() ? 0 : found->second;
}

void ConnectionCount::Give(const Key& key) {
  std::lock_guard lock(mutex_);
  auto found = open_.find(key);
  if (found == open_.end()) return;
  if (--found->second == 0) open_.erase(found);
}

}  // namespace switchboard
