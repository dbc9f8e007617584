// The parts a hive is made of: values each in one block, keys as records
// in a pool known by their index, the one table that finds a subkey by its
// parent and its name without letter case, and the entries of a step's
// undo log. Private to the hive (hive.cpp, hive_apply.cpp).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ntsim/platform.h"
#include "ntsim/registry.h"
#include "ntsim/text.h"

namespace ntsim::hive_parts {

constexpr uint32_t kNoKey = 0xFFFFFFFFu;

// One value in one allocation: its type and sizes, then its name and data.
class StoredValue {
public:
    StoredValue() = default;
    StoredValue(std::string_view name, uint32_t type, std::span<const uint8_t> data) {
        block_ = static_cast<Header*>(std::malloc(sizeof(Header) + name.size() + data.size()));
        if (block_ == nullptr) {
            throw std::bad_alloc();
        }
        block_->type = type;
        block_->nameSize = static_cast<uint32_t>(name.size());
        block_->dataSize = static_cast<uint32_t>(data.size());
        if (!name.empty()) {
            std::memcpy(bytes(), name.data(), name.size());
        }
        if (!data.empty()) {
            std::memcpy(bytes() + name.size(), data.data(), data.size());
        }
    }
    explicit StoredValue(const RegistryValue& value)
        : StoredValue(value.name, value.type, value.data) {}
    StoredValue(StoredValue&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    StoredValue& operator=(StoredValue&& other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~StoredValue() { std::free(block_); }

    StoredValue Clone() const { return StoredValue(name(), type(), data()); }

    std::string_view name() const { return {bytes(), block_->nameSize}; }
    uint32_t type() const { return block_->type; }
    std::span<const uint8_t> data() const {
        return {reinterpret_cast<const uint8_t*>(bytes()) + block_->nameSize, block_->dataSize};
    }
    RegistryValue Copy() const {
        auto bytes = data();
        return {std::string(name()), type(), std::vector<uint8_t>(bytes.begin(), bytes.end())};
    }
    RegistryValueView View() const { return {name(), type(), data()}; }

private:
    struct Header {
        uint32_t type;
        uint32_t nameSize;
        uint32_t dataSize;
    };
    char* bytes() const { return reinterpret_cast<char*>(block_ + 1); }

    Header* block_ = nullptr;
};

struct Key {
    std::string name;
    std::vector<StoredValue> values; // in the order they were first set
    uint32_t parent = kNoKey;
    // The subkeys, in creation order.
    uint32_t firstChild = kNoKey;
    uint32_t lastChild = kNoKey;
    uint32_t previous = kNoKey; // siblings
    uint32_t next = kNoKey;
    uint32_t hash = 0;  // of the parent and the folded name: the key's place in the name table
    uint16_t depth = 0; // names below "\"
    bool writeDenied = false;
    bool kept = false; // a key of the system that no one deletes

    int ValueIndex(std::string_view valueName) const {
        for (size_t i = 0; i < values.size(); ++i) {
            if (EqualsNoCase(values[i].name(), valueName)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
};

// The keys, in chunks that never move; freed records are used again.
class KeyPool {
public:
    Key& operator[](uint32_t index) { return chunks_[index / kChunk][index % kChunk]; }
    const Key& operator[](uint32_t index) const { return chunks_[index / kChunk][index % kChunk]; }

    uint32_t Make() {
        if (!free_.empty()) {
            uint32_t index = free_.back();
            free_.pop_back();
            return index;
        }
        if (used_ % kChunk == 0) {
            chunks_.push_back(std::make_unique<Key[]>(kChunk));
        }
        return used_++;
    }

    void Free(uint32_t index) {
        (*this)[index] = Key();
        free_.push_back(index);
    }

private:
    static constexpr uint32_t kChunk = 4096;
    std::vector<std::unique_ptr<Key[]>> chunks_;
    std::vector<uint32_t> free_;
    uint32_t used_ = 0;
};

inline uint32_t NameHash(uint32_t parent, std::string_view name) {
    uint32_t hash = 2166136261u ^ (parent * 0x9E3779B1u);
    for (char c : name) {
        hash = (hash ^ static_cast<uint8_t>(AsciiLower(c))) * 16777619u;
    }
    // Mixed, as the table takes its low bits.
    hash ^= hash >> 16;
    hash *= 0x85EBCA6Bu;
    hash ^= hash >> 13;
    hash *= 0xC2B2AE35u;
    return hash ^ (hash >> 16);
}

// Every key of the hive by its parent and name: open addressing with
// linear probing, each slot the key and its hash.
class NameTable {
public:
    uint32_t Find(const KeyPool& keys, uint32_t parent, std::string_view name,
                  uint32_t hash) const {
        if (slots_.empty()) {
            return kNoKey;
        }
        size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = slots_[at];
            if (slot.key == kNoKey) {
                return kNoKey;
            }
            if (slot.hash == hash) {
                const Key& key = keys[slot.key];
                if (key.parent == parent && EqualsNoCase(key.name, name)) {
                    return slot.key;
                }
            }
        }
    }

    void Insert(uint32_t key, uint32_t hash) {
        if ((count_ + 1) * 10 > slots_.size() * 7) {
            Grow();
        }
        Place(key, hash);
        ++count_;
    }

    void Remove(uint32_t key, uint32_t hash) {
        size_t mask = slots_.size() - 1;
        size_t hole = hash & mask;
        while (slots_[hole].key != key) {
            hole = (hole + 1) & mask;
        }
        // Later slots of the same run move up into the hole, unless their
        // own place lies after it.
        for (size_t at = (hole + 1) & mask; slots_[at].key != kNoKey; at = (at + 1) & mask) {
            size_t home = slots_[at].hash & mask;
            bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
            if (!stays) {
                slots_[hole] = slots_[at];
                hole = at;
            }
        }
        slots_[hole] = Slot{};
        --count_;
    }

private:
    struct Slot {
        uint32_t key = kNoKey;
        uint32_t hash = 0;
    };

    void Place(uint32_t key, uint32_t hash) {
        size_t mask = slots_.size() - 1;
        size_t at = hash & mask;
        while (slots_[at].key != kNoKey) {
            at = (at + 1) & mask;
        }
        slots_[at] = {key, hash};
    }

    void Grow() {
        std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2));
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.key != kNoKey) {
                Place(slot.key, slot.hash);
            }
        }
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
};

// The next name of a checked path from `*at`; false after the last.
inline bool NextName(std::string_view path, size_t* at, std::string_view* name) {
    size_t start = *at;
    while (start < path.size() && path[start] == '\\') {
        ++start;
    }
    if (start >= path.size()) {
        *at = start;
        return false;
    }
    size_t end = start;
    while (end < path.size() && path[end] != '\\') {
        ++end;
    }
    *name = path.substr(start, end - start);
    *at = end;
    return true;
}

inline bool ValidValue(const RegistryValue& value) {
    return value.name.size() <= kRegistryMaxValueNameLength &&
           value.data.size() <= kRegistryMaxValueDataSize;
}

// How to take back what a step changed, one entry per change, undone last
// first; what the step took out of the hive is freed once it is kept.
struct UndoEntry {
    enum Kind : uint8_t { Created, Detached, ValueReplaced, ValueAdded, ValueRemoved } kind;
    uint32_t key;
    uint32_t at;       // Detached: the sibling before it; values: the value's position
    StoredValue value; // ValueReplaced: what it was; ValueRemoved: the value
};

} // namespace ntsim::hive_parts
