#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace CoreTolvan {

// What changed in an OrderedDictionary's value list. One operation is one change.
struct OrderedDictionaryChange {
    enum class Kind {
        insertion,   // one value was added at `index` (always the end)
        removal,     // the value at `index` was removed; later values moved up by one
        replacement, // the whole list was replaced (removeAll, copyContents, filterInto)
    };
    Kind kind = Kind::replacement;
    std::size_t index = 0; // for insertion and removal
    // True in the call made before the change, for observers that asked for it; false in the
    // call made after it, when the dictionary is consistent again.
    bool isPrior = false;
};

// A map that keeps the order in which keys were added, looked up by key through a hash map of
// positions. Observers are told of every change of the value list, once per operation. Not
// locked: the owner uses it on one thread, and observers are called on that thread.
// `IndexMap` maps a key to its position; an owner with many keys may bring a faster one with the
// same interface.
template <typename Key, typename Value, typename Hash = std::hash<Key>,
          typename IndexMap = std::unordered_map<Key, std::size_t, Hash>>
class OrderedDictionary {
public:
    using KeyIndexMap = IndexMap;
    using Change = OrderedDictionaryChange;
    using Observer = std::function<void(const Change&)>;
    using ObserverId = std::uint64_t;

    // A cursor over the values that reads the dictionary afresh at every step, so changes made
    // during an iteration are seen. The dictionary must outlive it.
    class Iterator {
    public:
        explicit Iterator(const OrderedDictionary& target) : target_(&target) {}
        std::optional<Value> next() {
            ++currentIndex_;
            if (currentIndex_ < 0 || static_cast<std::size_t>(currentIndex_) >= target_->values_.size()) return std::nullopt;
            return target_->values_[static_cast<std::size_t>(currentIndex_)];
        }
        std::ptrdiff_t currentIndex() const { return currentIndex_; }

    private:
        std::ptrdiff_t currentIndex_ = -1;
        const OrderedDictionary* target_; // not owned
    };

    // Range-for over the values, also reading the length afresh at every step.
    class ValueIterator {
    public:
        ValueIterator(const OrderedDictionary* target, std::size_t index) : target_(target), index_(index) {}
        const Value& operator*() const { return target_->values_[index_]; }
        ValueIterator& operator++() { ++index_; return *this; }
        bool operator!=(const ValueIterator&) const { return index_ < target_->values_.size(); }

    private:
        const OrderedDictionary* target_; // not owned
        std::size_t index_;
    };

    OrderedDictionary() = default;
    // Copying goes through copyContents, which observers see; observers are never copied.
    OrderedDictionary(const OrderedDictionary&) = delete;
    OrderedDictionary& operator=(const OrderedDictionary&) = delete;

    Iterator makeIterator() const { return Iterator(*this); }
    ValueIterator begin() const { return ValueIterator(this, 0); }
    ValueIterator end() const { return ValueIterator(this, 0); }

    const KeyIndexMap& keyIndexMap() const { return keyIndexMap_; }
    const std::vector<Key>& keys() const { return keys_; }
    // The values in key order: the observable face.
    const std::vector<Value>& values() const { return values_; }
    std::size_t count() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    bool contains(const Key& key) const { return keyIndexMap_.count(key) != 0; }

    // False, changing nothing, when the key is already present.
    bool append(Value value, const Key& key) {
        if (keyIndexMap_.count(key)) return false;
        const std::size_t index = values_.size();
        notify(Change{Change::Kind::insertion, index, true});
        values_.push_back(std::move(value));
        keys_.push_back(key);
        keyIndexMap_.emplace(key, index);
        notify(Change{Change::Kind::insertion, index, false});
        return true;
    }

    std::optional<Value> valueForKey(const Key& key) const {
        auto found = keyIndexMap_.find(key);
        if (found == keyIndexMap_.end()) return std::nullopt;
        return values_[found->second];
    }

    // The position must be below count().
    const Value& valueAt(std::size_t position) const { return values_[position]; }

    // The removed value, or nothing (and no change) when the key is not present.
    std::optional<Value> removeValue(const Key& key) {
        auto found = keyIndexMap_.find(key);
        if (found == keyIndexMap_.end()) return std::nullopt;
        const std::size_t position = found->second;
        notify(Change{Change::Kind::removal, position, true});
        keyIndexMap_.erase(found);
        Value removed = std::move(values_[position]);
        values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(position));
        keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(position));
        shiftIndex(position);
        notify(Change{Change::Kind::removal, position, false});
        return removed;
    }

    // Removes the values of every present key of `keys` in one pass over the list, as one change
    // (a replacement); absent keys are ignored. Answers how many went; when none did, nothing
    // changes and nothing is announced. `keys` answers count(key), as a set does.
    template <typename KeySet>
    std::size_t removeValues(const KeySet& keys) {
        std::size_t present = 0;
        for (const Key& key : keys_) present += keys.count(key) ? 1 : 0;
        if (present == 0) return 0;
        notify(Change{Change::Kind::replacement, 0, true});
        std::size_t kept = 0;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys.count(keys_[i])) {
                keyIndexMap_.erase(keys_[i]);
                continue;
            }
            if (kept != i) {
                keys_[kept] = std::move(keys_[i]);
                values_[kept] = std::move(values_[i]);
            }
            keyIndexMap_[keys_[kept]] = kept;
            ++kept;
        }
        keys_.resize(kept);
        values_.resize(kept);
        notify(Change{Change::Kind::replacement, 0, false});
        return present;
    }

    // One change, also when already empty.
    void removeAll() {
        notify(Change{Change::Kind::replacement, 0, true});
        keyIndexMap_ = KeyIndexMap();
        keys_.clear();
        values_.clear();
        notify(Change{Change::Kind::replacement, 0, false});
    }

    // This dictionary becomes a copy of source: same keys, order and values. Copying a
    // dictionary into itself changes nothing but still counts as one change.
    void copyContents(const OrderedDictionary& source) {
        notify(Change{Change::Kind::replacement, 0, true});
        if (&source != this) {
            keyIndexMap_ = source.keyIndexMap_;
            keys_ = source.keys_;
            values_ = source.values_;
        }
        notify(Change{Change::Kind::replacement, 0, false});
    }

    // Rebuilds target from the entries of this dictionary whose value the predicate accepts,
    // in order, as one change of target. A predicate that takes the key and the value may decide
    // by the key alone, without reading the value.
    template <typename Predicate>
    void filterInto(OrderedDictionary& target, Predicate&& predicate) const {
        if (&target == this) {
            // Nothing to reuse: every kept value would be moved onto itself.
            OrderedDictionary copy;
            copy.keys_ = keys_;
            copy.values_ = values_;
            copy.filterInto(target, predicate);
            return;
        }
        std::vector<std::size_t> kept;
        kept.reserve(keys_.size());
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if constexpr (std::is_invocable_v<Predicate&, const Key&, const Value&>) {
                if (predicate(keys_[i], values_[i])) kept.push_back(i);
            } else {
                if (predicate(values_[i])) kept.push_back(i);
            }
        }
        // Everything is allocated before the target changes; the map is sized once for the keys
        // that passed: growing a large map rehashes it again and again.
        std::vector<Key> keys;
        std::vector<Value> values;
        KeyIndexMap map;
        keys.reserve(kept.size());
        values.reserve(kept.size());
        map.reserve(kept.size());
        target.notify(Change{Change::Kind::replacement, 0, true});
        // The target is mostly an earlier filtering of this dictionary, in the same order: a
        // value that stays is moved over rather than copied, so a shared value is not copied and
        // then released for every entry kept. Out of order, values are copied; the result is the same.
        std::size_t next = 0; // in the target
        for (std::size_t i = 0, k = 0; k < kept.size(); ++i) {
            const bool inTarget = next < target.keys_.size() && target.keys_[next] == keys_[i];
            if (i != kept[k]) {
                next += inTarget ? 1 : 0;
                continue;
            }
            ++k;
            map.emplace(keys_[i], keys.size());
            keys.push_back(keys_[i]);
            // Only the very value: the target may hold another under the same key.
            if (inTarget && target.values_[next] == values_[i]) {
                values.push_back(std::move(target.values_[next]));
            } else {
                values.push_back(values_[i]);
            }
            next += inTarget ? 1 : 0;
        }
        target.keyIndexMap_ = std::move(map);
        target.keys_ = std::move(keys);
        const std::vector<Value> dropped = std::exchange(target.values_, std::move(values));
        target.notify(Change{Change::Kind::replacement, 0, false});
    }

    // The observer is called after every change; with `prior` also before it. It must not
    // outlive what it captures: remove it first.
    ObserverId addObserver(Observer observer, bool prior = false) {
        const ObserverId id = ++lastObserverId_;
        observers_.push_back(std::make_shared<Registration>(Registration{id, std::move(observer), prior, true}));
        return id;
    }

    void removeObserver(ObserverId id) {
        for (auto it = observers_.begin(); it != observers_.end(); ++it) {
            if ((*it)->id == id) {
                (*it)->active = false;
                observers_.erase(it);
                return;
            }
        }
    }

private:
    struct Registration {
        ObserverId id;
        Observer callback;
        bool prior;
        bool active;
    };

    // Keys after a removed position move up by one; those before it keep theirs.
    void shiftIndex(std::size_t removedPosition) {
        for (std::size_t i = removedPosition; i < keys_.size(); ++i) keyIndexMap_[keys_[i]] = i;
    }

    void notify(const Change& change) {
        if (observers_.empty()) return;
        // Observers may add or remove observers while being told.
        auto registrations = observers_;
        for (const auto& registration : registrations) {
            if (!registration->active) continue;
            if (change.isPrior && !registration->prior) continue;
            registration->callback(change);
        }
    }

    KeyIndexMap keyIndexMap_;
    std::vector<Key> keys_;
    std::vector<Value> values_;
    std::vector<std::shared_ptr<Registration>> observers_;
    ObserverId lastObserverId_ = 0;
};

} // namespace CoreTolvan
