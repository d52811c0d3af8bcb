#pragma once
// Values that every stream holding an equal one shares. The peer's type
// descriptions, and the plans that match them to local types, are the same
// for every peer that speaks the same protocol: a server with thousands of
// connections keeps one copy of each instead of one per connection.
//
// A pooled value is immutable and lives while some stream holds it. Values
// are pooled by their whole content, so a stream only ever shares a value
// equal to the one it built itself: what one peer describes cannot change how
// another peer's values are read. The pool of each type holds at most
// kMaxInterned values; past that, new values stay private to their stream, so
// a peer that invents descriptions cannot grow the pool beyond the bound
// (each stream's own limits bound what it holds, pooled or not).
//
// Threads: streams decode on any thread, so each pool has a lock; it is
// taken when a stream takes a value in or lets it go, never while a value is
// read. Lock order: a ValueDecoder's mu_, then a pool's lock (a leaf).

#include <cstddef>
#include <memory>
#include <unordered_set>
#include <utility>

#include "base/mutex.h"

namespace chatrpc::codec::internal {

inline constexpr std::size_t kMaxInterned = 4096;

// One stream's hold on a value. T is a value type with == and a member
// `std::size_t Hash() const` that equal values agree on.
template <class T>
class Interned {
 public:
  Interned() = default;
  // The pooled value equal to value, or value kept privately when the pool
  // is full.
  static Interned Of(T value) {
    auto node = std::make_unique<Node>(std::move(value));
    Pool& pool = ThePool();
    base::MutexLock lock(pool.mu);
    if (auto it = pool.nodes.find(node.get()); it != pool.nodes.end()) {
      ++(*it)->holders;
      return Interned(*it);
    }
    if (pool.nodes.size() < kMaxInterned) {
      node->pooled = true;
      pool.nodes.insert(node.get());
    }
    return Interned(node.release());
  }

  Interned(Interned&& other) noexcept
      : node_(std::exchange(other.node_, nullptr)) {}
  Interned& operator=(Interned&& other) noexcept {
    if (this != &other) {
      Reset();
      node_ = std::exchange(other.node_, nullptr);
    }
    return *this;
  }
  ~Interned() { Reset(); }

  const T* get() const { return node_ == nullptr ? nullptr : &node_->value; }
  const T& operator*() const { return node_->value; }
  const T* operator->() const { return &node_->value; }
  // Whether the value is shared through the pool (false: private).
  bool pooled() const { return node_ != nullptr && node_->pooled; }
  // Values in T's pool now, for tests.
  static std::size_t PoolSize() {
    Pool& pool = ThePool();
    base::MutexLock lock(pool.mu);
    return pool.nodes.size();
  }

 private:
  struct Node {
    explicit Node(T v) : value(std::move(v)) {}
    const T value;
    // Streams holding a pooled node; guarded by the pool's lock. Unused
    // for a private node, whose one holder deletes it.
    std::size_t holders = 1;
    bool pooled = false;  // set before the node is shared, never after
  };
  struct NodeHash {
    std::size_t operator()(const Node* n) const { return n->value.Hash(); }
  };
  struct NodeEq {
    bool operator()(const Node* a, const Node* b) const {
      return a->value == b->value;
    }
  };
  struct Pool {
    base::Mutex mu;
    // Owns its nodes: each is deleted as its last holder lets it go.
    std::unordered_set<Node*, NodeHash, NodeEq> nodes CHATRPC_GUARDED_BY(mu);
  };
  static Pool& ThePool() {
    // Lives for the process, so that streams ending during exit still find
    // it.
    static Pool* pool = new Pool;
    return *pool;
  }

  explicit Interned(Node* node) : node_(node) {}

  void Reset() {
    if (node_ == nullptr) return;
    std::unique_ptr<Node> last(std::exchange(node_, nullptr));
    if (!last->pooled) return;
    Pool& pool = ThePool();
    base::MutexLock lock(pool.mu);
    if (--last->holders > 0) {
      (void)last.release();  // others hold it still
      return;
    }
    pool.nodes.erase(last.get());
  }

  Node* node_ = nullptr;
};

}  // namespace chatrpc::codec::internal
