#pragma once
// Open connections per client address, both listeners together, each held
// as a slot that gives itself back exactly once, however the connection
// ends. IPv4 addresses count one by one, IPv6 addresses by their /64: one
// host usually holds a whole /64.

#include <array>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "access/client_address.hpp"

namespace switchboard {

class ConnectionCount {
 public:
  struct Key {
    std::array<unsigned char, 16> bytes{};
    bool v6 = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  static Key KeyOf(const IpAddress& address);

  // One connection counted for one key; empty when default-made or moved from.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : count_(other.count_), key_(other.key_) { other.count_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }

    bool held() const { return count_ != nullptr; }
    // True when this slot counts `address`.
    bool Counts(const IpAddress& address) const { return held() && key_ == KeyOf(address); }
    void Release();

   private:
    friend class ConnectionCount;
    Slot(ConnectionCount* count, Key key) : count_(count), key_(key) {}
    ConnectionCount* count_ = nullptr;
    Key key_;
  };

  // `per_address`: the most open connections one address may have.
  explicit ConnectionCount(std::size_t per_address) : per_address_(per_address) {}
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

  // A slot for one more connection from `address`, or an empty one when it
  // has all it may have.
  Slot Take(const IpAddress& address);
  // Connections counted for `address` now.
  std::size_t Open(const IpAddress& address) const;

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  void Give(const Key& key);

  const std::size_t per_address_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::size_t, KeyHash> open_;
};

}  // namespace switchboard
