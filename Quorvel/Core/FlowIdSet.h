#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Quorvel {

namespace FlowIdTableDetail {

inline std::int64_t keyOf(const std::int64_t& entry) {
    return entry;
}
template <typename Mapped>
std::int64_t keyOf(const std::pair<std::int64_t, Mapped>& entry) {
    return entry.first;
}
inline void setKey(std::int64_t& entry, std::int64_t key) {
    entry = key;
}
template <typename Mapped>
void setKey(std::pair<std::int64_t, Mapped>& entry, std::int64_t key) {
    entry.first = key;
}

} // namespace FlowIdTableDetail

// Flow ids in one open-addressed table: the filters and the flow lists rebuild theirs over every
// stored flow at each search keystroke and filter bar click, where a node allocated per id (and
// freed with the old table) cost most of the time. An entry is an id, or an id with a value.
// Iterators are invalidated by an insert, not by an erase.
template <typename Entry>
class FlowIdTable {
public:
    using size_type = std::size_t;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry*;
        using reference = const Entry&;

        const_iterator() = default;
        reference operator*() const { return table_->entryAt(position_); }
        pointer operator->() const { return &table_->entryAt(position_); }
        const_iterator& operator++() {
            position_ = table_->nextPosition(position_ + 1);
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.position_ == b.position_; }

    protected:
        friend class FlowIdTable;
        const_iterator(const FlowIdTable* table, std::size_t position) : table_(table), position_(position) {}
        const FlowIdTable* table_ = nullptr;
        std::size_t position_ = 0;
    };

    class iterator : public const_iterator {
    public:
        using pointer = Entry*;
        using reference = Entry&;
        iterator() = default;
        reference operator*() const { return const_cast<Entry&>(const_iterator::operator*()); }
        pointer operator->() const { return &**this; }
        iterator& operator++() {
            const_iterator::operator++();
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }

    private:
        friend class FlowIdTable;
        iterator(const FlowIdTable* table, std::size_t position) : const_iterator(table, position) {}
    };

    FlowIdTable() = default;
    FlowIdTable(const FlowIdTable&) = default;
    FlowIdTable& operator=(const FlowIdTable&) = default;
    FlowIdTable(FlowIdTable&& other) noexcept { *this = std::move(other); }
    FlowIdTable& operator=(FlowIdTable&& other) noexcept {
        if (this == &other) return *this;
        slots_ = std::exchange(other.slots_, {});
        shift_ = std::exchange(other.shift_, 64);
        size_ = std::exchange(other.size_, 0);
        used_ = std::exchange(other.used_, 0);
        markers_[0] = std::exchange(other.markers_[0], std::nullopt);
        markers_[1] = std::exchange(other.markers_[1], std::nullopt);
        return *this;
    }

    size_type size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool contains(std::int64_t id) const { return locate(id) != endPosition(); }
    size_type count(std::int64_t id) const { return contains(id) ? 1 : 0; }

    iterator find(std::int64_t id) { return iterator(this, locate(id)); }
    const_iterator find(std::int64_t id) const { return const_iterator(this, locate(id)); }

    size_type erase(std::int64_t id) {
        const std::size_t position = locate(id);
        if (position == endPosition()) return 0;
        eraseAt(position);
        return 1;
    }
    // Answers the next entry, as the standard containers do.
    iterator erase(const_iterator where) {
        eraseAt(where.position_);
        return iterator(this, nextPosition(where.position_ + 1));
    }

    void clear() { *this = FlowIdTable(); }

    // Room for `count` ids without growing.
    void reserve(size_type count) {
        if ((count + 1) * 4 > slots_.size() * 3) rehash(count);
    }

    iterator begin() { return iterator(this, nextPosition(0)); }
    iterator end() { return iterator(this, endPosition()); }
    const_iterator begin() const { return const_iterator(this, nextPosition(0)); }
    const_iterator end() const { return const_iterator(this, endPosition()); }

    friend bool operator==(const FlowIdTable& a, const FlowIdTable& b) {
        if (a.size() != b.size()) return false;
        for (const Entry& entry : a) {
            const auto found = b.find(FlowIdTableDetail::keyOf(entry));
            if (found == b.end() || !(*found == entry)) return false;
        }
        return true;
    }

protected:
    // Puts the entry in when its id is absent; answers where the id's entry is and whether it was added.
    std::pair<iterator, bool> insertEntry(Entry entry) {
        const std::int64_t id = FlowIdTableDetail::keyOf(entry);
        if (isMarker(id)) {
            auto& marker = markers_[markerIndex(id)];
            const bool added = !marker;
            if (added) {
                marker = std::move(entry);
                ++size_;
            }
            return {iterator(this, slots_.size() + markerIndex(id)), added};
        }
        // At most three slots in four hold an id or a tombstone, so every probe meets an empty slot.
        if ((used_ + 1) * 4 > slots_.size() * 3) rehash(size_ + 1);
        const std::size_t mask = slots_.size() - 1;
        std::size_t reuse = slots_.size();
        std::size_t i = slotOf(id);
        for (;; i = (i + 1) & mask) {
            const std::int64_t key = FlowIdTableDetail::keyOf(slots_[i]);
            if (key == id) return {iterator(this, i), false};
            if (key == emptySlot) break;
            if (key == tombstone && reuse == slots_.size()) reuse = i;
        }
        if (reuse != slots_.size()) {
            i = reuse;
        } else {
            ++used_;
        }
        slots_[i] = std::move(entry);
        ++size_;
        return {iterator(this, i), true};
    }

private:
    // Two ids mark free slots; the entries of those ids are kept beside the table.
    static constexpr std::int64_t emptySlot = std::numeric_limits<std::int64_t>::min();
    static constexpr std::int64_t tombstone = emptySlot + 1;
    static bool isMarker(std::int64_t id) { return id == emptySlot || id == tombstone; }
    static std::size_t markerIndex(std::int64_t id) { return id == emptySlot ? 0 : 1; }
    static Entry emptyEntry() {
        Entry entry{};
        FlowIdTableDetail::setKey(entry, emptySlot);
        return entry;
    }

    // Ids come in runs; the multiplication spreads a run over the table.
    std::size_t slotOf(std::int64_t id) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    std::size_t endPosition() const { return slots_.size() + 2; }

    std::size_t locate(std::int64_t id) const {
        if (isMarker(id)) return markers_[markerIndex(id)] ? slots_.size() + markerIndex(id) : endPosition();
        if (slots_.empty()) return endPosition();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slotOf(id);; i = (i + 1) & mask) {
            const std::int64_t key = FlowIdTableDetail::keyOf(slots_[i]);
            if (key == id) return i;
            if (key == emptySlot) return endPosition();
        }
    }

    void eraseAt(std::size_t position) {
        if (position < slots_.size()) {
            slots_[position] = emptyEntry();
            FlowIdTableDetail::setKey(slots_[position], tombstone);
        } else {
            markers_[position - slots_.size()].reset();
        }
        --size_;
    }

    // A table with room for `count` ids at most half full, without tombstones.
    void rehash(size_type count) {
        if (count < size_) count = size_;
        std::size_t capacity = 4;
        int bits = 2;
        while (capacity < count * 2) {
            capacity *= 2;
            ++bits;
        }
        std::vector<Entry> old = std::exchange(slots_, std::vector<Entry>(capacity, emptyEntry()));
        shift_ = 64 - bits;
        used_ = 0;
        const std::size_t mask = capacity - 1;
        for (Entry& entry : old) {
            const std::int64_t id = FlowIdTableDetail::keyOf(entry);
            if (isMarker(id)) continue;
            std::size_t i = slotOf(id);
            while (FlowIdTableDetail::keyOf(slots_[i]) != emptySlot) i = (i + 1) & mask;
            slots_[i] = std::move(entry);
            ++used_;
        }
    }

    // Positions below the table's size are slots; the next two are the marker ids' entries.
    std::size_t nextPosition(std::size_t position) const {
        while (position < slots_.size() && isMarker(FlowIdTableDetail::keyOf(slots_[position]))) ++position;
        if (position == slots_.size() && !markers_[0]) ++position;
        if (position == slots_.size() + 1 && !markers_[1]) ++position;
        return position;
    }
    const Entry& entryAt(std::size_t position) const {
        return position < slots_.size() ? slots_[position] : *markers_[position - slots_.size()];
    }

    std::vector<Entry> slots_;
    int shift_ = 64;
    size_type size_ = 0; // entries held, the marker ids' included
    size_type used_ = 0; // slots holding an entry or a tombstone
    std::optional<Entry> markers_[2];
};

// The ids a filter matches.
class FlowIdSet : public FlowIdTable<std::int64_t> {
public:
    using key_type = std::int64_t;
    using value_type = std::int64_t;

    FlowIdSet() = default;
    FlowIdSet(std::initializer_list<std::int64_t> ids) {
        reserve(ids.size());
        for (std::int64_t id : ids) insert(id);
    }

    template <typename InputIterator>
    FlowIdSet(InputIterator first, InputIterator last) {
        for (; first != last; ++first) insert(*first);
    }

    std::pair<iterator, bool> insert(std::int64_t id) { return insertEntry(id); }
};

// A value per flow id, such as a flow's position in a list.
template <typename Mapped>
class FlowIdMap : public FlowIdTable<std::pair<std::int64_t, Mapped>> {
    using Table = FlowIdTable<std::pair<std::int64_t, Mapped>>;

public:
    using key_type = std::int64_t;
    using mapped_type = Mapped;
    using value_type = std::pair<std::int64_t, Mapped>;
    using typename Table::iterator;

    FlowIdMap() = default;
    FlowIdMap(std::initializer_list<value_type> entries) {
        this->reserve(entries.size());
        for (const auto& entry : entries) this->insertEntry(entry);
    }

    std::pair<iterator, bool> emplace(std::int64_t id, Mapped value) { return this->insertEntry({id, std::move(value)}); }
    Mapped& operator[](std::int64_t id) { return this->insertEntry({id, Mapped{}}).first->second; }
    const Mapped& at(std::int64_t id) const {
        const auto found = this->find(id);
        if (found == this->end()) throw std::out_of_range("no entry for this flow id");
        return found->second;
    }
};

// A pointer per flow id where the ids come in runs, as the store hands them out: kept by pages
// of consecutive ids, about one pointer's room a flow where a hashed entry takes four times
// that. Ids far apart cost a page each; a page is freed with its last id. Null is no entry.
template <typename Pointee>
class FlowIdRunMap {
public:
    Pointee* find(std::int64_t id) const {
        const auto page = pages_.find(id >> pageBits);
        return page == pages_.end() ? nullptr : page->second->entries[slotOf(id)];
    }

    // A null pointer erases.
    void set(std::int64_t id, Pointee* value) {
        if (!value) {
            erase(id);
            return;
        }
        auto& page = pages_[id >> pageBits];
        if (!page) page = std::make_shared<Page>();
        Pointee*& slot = page->entries[slotOf(id)];
        if (!slot) {
            ++page->count;
            ++size_;
        }
        slot = value;
    }

    // Whether the id had an entry.
    bool erase(std::int64_t id) {
        const auto page = pages_.find(id >> pageBits);
        if (page == pages_.end()) return false;
        Pointee*& slot = page->second->entries[slotOf(id)];
        if (!slot) return false;
        slot = nullptr;
        --size_;
        if (--page->second->count == 0) pages_.erase(page);
        return true;
    }

    std::size_t size() const { return size_; }
    void clear() {
        pages_.clear();
        size_ = 0;
    }

    // Calls `visit(id, pointer)` for every entry, in no particular order.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        for (const auto& [key, page] : pages_) {
            const auto first = static_cast<std::int64_t>(static_cast<std::uint64_t>(key) << pageBits);
            for (std::size_t i = 0; i < pageSize; ++i) {
                if (page->entries[i]) visit(first + static_cast<std::int64_t>(i), page->entries[i]);
            }
        }
    }

private:
    static constexpr int pageBits = 5;
    static constexpr std::size_t pageSize = std::size_t{1} << pageBits;
    static std::size_t slotOf(std::int64_t id) { return static_cast<std::size_t>(id) & (pageSize - 1); }
    struct Page {
        std::array<Pointee*, pageSize> entries{};
        std::uint32_t count = 0;
    };
    // Shared only because the table's slots are copied from an empty one.
    FlowIdMap<std::shared_ptr<Page>> pages_;
    std::size_t size_ = 0;
};

} // namespace Quorvel
