#pragma once
// An insertion-ordered map and set with hashed lookups.
//
// Replacing the value of an existing key keeps the key where it was; removing a key keeps
// the order of the others; a key added again after removal goes to the end. Values stay
// where they are in memory until their key is removed, so a reference from find() survives
// inserting or removing other keys. Used both for the small, order-sensitive maps of the
// records (reactions per person, emoji counts, group members) and for the node's and the
// store's tables.
//
// `ordered_map`: `OrderedMap` and `OrderedSet`: insertion order, hashed lookups, stable references; used by the
// records and the node's and store's tables
#include <QHash>
#include <QList>
#include <initializer_list>
#include <iterator>
#include <list>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

template <typename K, typename V>
class OrderedMap {
 public:
  using Entry = std::pair<const K, V>;
  using iterator = typename std::list<Entry>::iterator;
  using const_iterator = typename std::list<Entry>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<std::pair<K, V>> entries) {
    for (const auto& e : entries) insertOrAssign(e.first, e.second);
  }
  OrderedMap(const OrderedMap& other) { *this = other; }
  OrderedMap& operator=(const OrderedMap& other) {
    if (this == &other) return *this;
    clear();
    for (const Entry& e : other._entries) insertOrAssign(e.first, e.second);
    return *this;
  }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;

  qsizetype size() const { return static_cast<qsizetype>(_entries.size()); }
  bool isEmpty() const { return _entries.empty(); }
  bool contains(const K& key) const { return _index.find(key) != _index.end(); }

  // The value for key, or nullptr.
  V* find(const K& key) {
    auto it = _index.find(key);
    return it == _index.end() ? nullptr : &it->second->second;
  }
  const V* find(const K& key) const {
    auto it = _index.find(key);
    return it == _index.end() ? nullptr : &it->second->second;
  }
  V value(const K& key, const V& fallback = V()) const {
    const V* v = find(key);
    return v ? *v : fallback;
  }

  // Sets the value; a new key is appended, an existing key keeps its position.
  V& insertOrAssign(const K& key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return *existing;
    }
    _entries.emplace_back(key, std::move(value));
    _index.emplace(key, std::prev(_entries.end()));
    return _entries.back().second;
  }

  // The value of key, appending V(args...) first when the key is missing.
  template <typename... Args>
  V& getOrInsert(const K& key, Args&&... args) {
    if (V* existing = find(key)) return *existing;
    _entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    _index.emplace(key, std::prev(_entries.end()));
    return _entries.back().second;
  }

  // Removes the key; true when it was there.
  bool remove(const K& key) {
    auto it = _index.find(key);
    if (it == _index.end()) return false;
    _entries.erase(it->second);
    _index.erase(it);
    return true;
  }

  // Removes the key and gives its value.
  std::optional<V> take(const K& key) {
    auto it = _index.find(key);
    if (it == _index.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second->second));
    _entries.erase(it->second);
    _index.erase(it);
    return value;
  }

  // Removes every entry for which pred(key, value) is true; keeps the order of the rest.
  template <typename Pred>
  qsizetype removeIf(Pred pred) {
    const qsizetype before = size();
    for (auto it = _entries.begin(); it != _entries.end();) {
      if (pred(it->first, it->second)) {
        _index.erase(it->first);
        it = _entries.erase(it);
      } else {
        ++it;
      }
    }
    return before - size();
  }

  void clear() {
    _index.clear();
    _entries.clear();
  }

  QList<K> keys() const {
    QList<K> out;
    out.reserve(size());
    for (const Entry& e : _entries) out.append(e.first);
    return out;
  }

  iterator begin() { return _entries.begin(); }
  iterator end() { return _entries.end(); }
  const_iterator begin() const { return _entries.begin(); }
  const_iterator end() const { return _entries.end(); }
  // The i-th entry in order (walks the list: for the small maps of the records).
  const Entry& at(qsizetype i) const { return *std::next(_entries.begin(), i); }

  // Same entries in the same order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a._entries == b._entries; }

 private:
  struct Hash {
    size_t operator()(const K& key) const { return static_cast<size_t>(qHash(key)); }
  };
  std::list<Entry> _entries;
  std::unordered_map<K, iterator, Hash> _index;
};

// An insertion-ordered set with hashed lookups.
template <typename K>
class OrderedSet {
 public:
  qsizetype size() const { return _items.size(); }
  bool isEmpty() const { return _items.isEmpty(); }
  bool contains(const K& key) const { return _items.contains(key); }
  // True when the key was not there before.
  bool insert(const K& key) {
    if (_items.contains(key)) return false;
    _items.insertOrAssign(key, Unit{});
    return true;
  }
  bool remove(const K& key) { return _items.remove(key); }
  void clear() { _items.clear(); }
  QList<K> values() const { return _items.keys(); }

  class const_iterator {
   public:
    explicit const_iterator(typename OrderedMap<K, char>::const_iterator it) : _it(it) {}
    const K& operator*() const { return _it->first; }
    const K* operator->() const { return &_it->first; }
    const_iterator& operator++() {
      ++_it;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return _it == other._it; }

   private:
    typename OrderedMap<K, char>::const_iterator _it;
  };
  const_iterator begin() const { return const_iterator(_items.begin()); }
  const_iterator end() const { return const_iterator(_items.end()); }

 private:
  using Unit = char;
  OrderedMap<K, Unit> _items;
};
