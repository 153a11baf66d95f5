#pragma once
// A small map that keeps its keys in insertion order.
//
// Replacing the value of an existing key keeps the key where it was; removing a key
// keeps the order of the others; a key added again after removal goes to the end.
// Lookups are hashed, iteration walks the entries in order. Meant for the small,
// order-sensitive maps of the records (reactions per person, emoji counts, group
// members), not for large tables.
#include <QHash>
#include <QList>
#include <utility>
#include <vector>

template <typename K, typename V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) insertOrAssign(e.first, e.second);
  }

  qsizetype size() const { return static_cast<qsizetype>(_entries.size()); }
  bool isEmpty() const { return _entries.empty(); }
  bool contains(const K& key) const { return _index.contains(key); }

  // The value for key, or nullptr.
  const V* find(const K& key) const {
    auto it = _index.constFind(key);
    return it == _index.constEnd() ? nullptr : &_entries[static_cast<size_t>(*it)].second;
  }
  V value(const K& key, const V& fallback = V()) const {
    const V* v = find(key);
    return v ? *v : fallback;
  }

  // Sets the value; a new key is appended, an existing key keeps its position.
  void insertOrAssign(const K& key, V value) {
    auto it = _index.constFind(key);
    if (it != _index.constEnd()) {
      _entries[static_cast<size_t>(*it)].second = std::move(value);
      return;
    }
    _index.insert(key, static_cast<qsizetype>(_entries.size()));
    _entries.emplace_back(key, std::move(value));
  }

  // Removes the key; true when it was there.
  bool remove(const K& key) {
    auto it = _index.constFind(key);
    if (it == _index.constEnd()) return false;
    _entries.erase(_entries.begin() + *it);
    reindex();
    return true;
  }

  // Removes every entry for which pred(key, value) is true; keeps the order of the rest.
  template <typename Pred>
  qsizetype removeIf(Pred pred) {
    qsizetype before = size();
    std::erase_if(_entries, [&](const Entry& e) { return pred(e.first, e.second); });
    if (size() != before) reindex();
    return before - size();
  }

  void clear() {
    _entries.clear();
    _index.clear();
  }

  QList<K> keys() const {
    QList<K> out;
    out.reserve(size());
    for (const auto& e : _entries) out.append(e.first);
    return out;
  }

  const_iterator begin() const { return _entries.begin(); }
  const_iterator end() const { return _entries.end(); }
  const Entry& at(qsizetype i) const { return _entries[static_cast<size_t>(i)]; }

  // Same entries in the same order.
  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a._entries == b._entries; }

 private:
  void reindex() {
    _index.clear();
    for (size_t i = 0; i < _entries.size(); ++i) _index.insert(_entries[i].first, static_cast<qsizetype>(i));
  }

  std::vector<Entry> _entries;
  QHash<K, qsizetype> _index;
};
