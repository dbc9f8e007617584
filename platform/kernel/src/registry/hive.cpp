// The machine's registry hive: keys with typed values below "\Registry",
// case-insensitive names, and keys whose writes are refused to programs.
//
// A hive of a million keys has to fit in memory and load in a moment, so
// it is held compactly: a key is a record in a pool, known by its index;
// its subkeys are a list through their records, in creation order; one
// table for the whole hive finds a subkey by its parent and its name
// (without letter case); and each value is one block with its name and
// data. A change records how to undo itself, so that a step of many
// changes is taken back without a copy of the hive.
#include "ntsim/registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "names.h"
#include "ntsim/errors.h"

namespace ntsim {

namespace {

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

uint32_t NameHash(uint32_t parent, std::string_view name) {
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
bool NextName(std::string_view path, size_t* at, std::string_view* name) {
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

bool ValidValue(const RegistryValue& value) {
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

} // namespace

struct Registry::State {
    mutable std::mutex mutex;
    // Held from a change until it is saved (or undone), so that changes
    // and their undoing never interleave.
    std::mutex changeMutex;
    KeyPool keys;
    NameTable names;
    uint32_t root = kNoKey; // "\"
    ChangeHook hook;
    // The path (as it was given) and the key of the parent of the key that
    // Create made or found last; forgotten when a key leaves the hive.
    std::string hintPath;
    uint32_t hintKey = kNoKey;

    State() {
        root = keys.Make();
        keys[root].hash = 0;
    }

    uint32_t Child(uint32_t parent, std::string_view name) const {
        return names.Find(keys, parent, name, NameHash(parent, name));
    }

    uint32_t Find(std::string_view path) const {
        std::string_view checked;
        if (!registry_names::CheckPath(path, &checked)) {
            return kNoKey;
        }
        uint32_t key = root;
        size_t at = 0;
        std::string_view name;
        while (key != kNoKey && NextName(checked, &at, &name)) {
            key = Child(key, name);
        }
        return key;
    }

    bool Denied(uint32_t key) const {
        for (; key != kNoKey; key = keys[key].parent) {
            if (keys[key].writeDenied) {
                return true;
            }
        }
        return false;
    }

    // Keys that no one deletes: "\Registry", its roots and the keys the
    // system keeps (SetKept).
    bool IsRootKey(uint32_t key) const { return keys[key].depth <= 2 || keys[key].kept; }

    bool Refused(uint32_t key, RegistryWriter writer) const {
        return writer == RegistryWriter::Program && Denied(key);
    }

    // Whether `test` holds for the key or any key below it.
    template <class Test> bool AnyInTree(uint32_t top, Test test) const {
        std::vector<uint32_t> pending{top};
        while (!pending.empty()) {
            uint32_t next = pending.back();
            pending.pop_back();
            if (test(keys[next])) {
                return true;
            }
            for (uint32_t child = keys[next].firstChild; child != kNoKey;
                 child = keys[child].next) {
                pending.push_back(child);
            }
        }
        return false;
    }

    // Why the tree below `key` may not go: one of its keys is kept, or (for
    // programs) denied.
    uint32_t CheckTreeDelete(uint32_t key, RegistryWriter writer) const {
        if (AnyInTree(key, [](const Key& k) { return k.depth <= 2 || k.kept; })) {
            return kErrorAccessDenied;
        }
        if (writer == RegistryWriter::Program &&
            (Denied(key) || AnyInTree(key, [](const Key& k) { return k.writeDenied; }))) {
            return kErrorAccessDenied;
        }
        return kErrorSuccess;
    }

    // Links a key in below its parent after the sibling `after` (kNoKey:
    // first), and makes it findable.
    void Attach(uint32_t key, uint32_t after) {
        Key& record = keys[key];
        Key& parent = keys[record.parent];
        record.previous = after;
        record.next = after == kNoKey ? parent.firstChild : keys[after].next;
        (after == kNoKey ? parent.firstChild : keys[after].next) = key;
        (record.next == kNoKey ? parent.lastChild : keys[record.next].previous) = key;
        names.Insert(key, record.hash);
    }

    // Takes a key with what is below it out of the hive; returns the
    // sibling it came after. The tree stays whole until FreeTree.
    uint32_t Detach(uint32_t key) {
        Key& record = keys[key];
        Key& parent = keys[record.parent];
        (record.previous == kNoKey ? parent.firstChild : keys[record.previous].next) = record.next;
        (record.next == kNoKey ? parent.lastChild : keys[record.next].previous) = record.previous;
        uint32_t after = record.previous;
        record.previous = record.next = kNoKey;
        names.Remove(key, record.hash);
        hintKey = kNoKey;
        return after;
    }

    // Frees a detached tree, without recursion.
    void FreeTree(uint32_t top) {
        std::vector<uint32_t> pending{top};
        while (!pending.empty()) {
            uint32_t next = pending.back();
            pending.pop_back();
            for (uint32_t child = keys[next].firstChild; child != kNoKey;
                 child = keys[child].next) {
                names.Remove(child, keys[child].hash);
                pending.push_back(child);
            }
            keys.Free(next);
        }
    }

    uint32_t MakeKey(uint32_t parent, std::string_view name) {
        uint32_t key = keys.Make();
        Key& record = keys[key];
        record.name.assign(name);
        record.parent = parent;
        record.depth = static_cast<uint16_t>(keys[parent].depth + 1);
        record.hash = NameHash(parent, name);
        Attach(key, keys[parent].lastChild);
        return key;
    }

    // Creates the key and its parents; `honourDenial` false for the machine's
    // own imports. `top` is the highest key made (kNoKey when none was),
    // `made` the key itself.
    uint32_t Create(std::string_view path, bool honourDenial, uint32_t* top,
                    uint32_t* made = nullptr) {
        *top = kNoKey;
        std::string_view checked;
        if (!registry_names::CheckPath(path, &checked)) {
            return kErrorInvalidParameter;
        }
        // Checked first, so that a refused path leaves no part of itself.
        size_t count = 0;
        size_t at = 0;
        std::string_view name;
        while (NextName(checked, &at, &name)) {
            if (name.size() > kRegistryMaxKeyNameLength) {
                return kErrorInvalidParameter;
            }
            ++count;
        }
        if (count == 0 || count > registry_names::kMaxKeyLevels + 2) {
            return kErrorInvalidParameter;
        }
        // Keys come in runs below one parent (a text, an import): the walk
        // starts at the parent of the last key made when the path is below it.
        uint32_t key = root;
        at = 0;
        if (hintKey != kNoKey && checked.size() > hintPath.size() &&
            checked[hintPath.size()] == '\\' && checked.starts_with(hintPath)) {
            key = hintKey;
            at = hintPath.size();
        }
        while (NextName(checked, &at, &name)) {
            uint32_t child = Child(key, name);
            if (child == kNoKey) {
                if (honourDenial && Denied(key)) {
                    return kErrorAccessDenied;
                }
                child = MakeKey(key, name);
                if (*top == kNoKey) {
                    *top = child;
                }
            }
            key = child;
        }
        if (made != nullptr) {
            *made = key;
        }
        size_t parentLength = checked.rfind('\\');
        if (keys[key].depth >= 2 && parentLength != std::string_view::npos) {
            hintPath.assign(checked.substr(0, parentLength));
            hintKey = keys[key].parent;
        }
        return kErrorSuccess;
    }

    // --- Changes that can be taken back ---------------------------------------

    void SetValueOf(uint32_t key, const RegistryValue& value, std::vector<UndoEntry>* undo) {
        Key& record = keys[key];
        int index = record.ValueIndex(value.name);
        if (index >= 0) {
            // A value set anew keeps the letter case of its first name.
            StoredValue stored(record.values[index].name(), value.type, value.data);
            StoredValue previous = std::exchange(record.values[index], std::move(stored));
            undo->push_back(
                {UndoEntry::ValueReplaced, key, static_cast<uint32_t>(index), std::move(previous)});
        } else {
            record.values.emplace_back(value);
            undo->push_back({UndoEntry::ValueAdded, key, 0, {}});
        }
    }

    bool DeleteValueOf(uint32_t key, std::string_view name, std::vector<UndoEntry>* undo) {
        Key& record = keys[key];
        int index = record.ValueIndex(name);
        if (index < 0) {
            return false;
        }
        StoredValue removed = std::move(record.values[index]);
        record.values.erase(record.values.begin() + index);
        undo->push_back(
            {UndoEntry::ValueRemoved, key, static_cast<uint32_t>(index), std::move(removed)});
        return true;
    }

    void DetachTree(uint32_t key, std::vector<UndoEntry>* undo) {
        uint32_t after = Detach(key);
        undo->push_back({UndoEntry::Detached, key, after, {}});
    }

    // Takes the changes back, last first.
    void Undo(std::vector<UndoEntry>& undo) {
        for (auto entry = undo.rbegin(); entry != undo.rend(); ++entry) {
            Key& record = keys[entry->key];
            switch (entry->kind) {
                case UndoEntry::Created:
                    Detach(entry->key);
                    FreeTree(entry->key);
                    break;
                case UndoEntry::Detached:
                    Attach(entry->key, entry->at);
                    break;
                case UndoEntry::ValueReplaced:
                    record.values[entry->at] = std::move(entry->value);
                    break;
                case UndoEntry::ValueAdded:
                    record.values.pop_back();
                    break;
                case UndoEntry::ValueRemoved:
                    record.values.insert(record.values.begin() + entry->at,
                                         std::move(entry->value));
                    break;
            }
        }
        undo.clear();
    }

    // The changes are kept: what they took out of the hive goes.
    void Release(std::vector<UndoEntry>& undo) {
        for (const UndoEntry& entry : undo) {
            if (entry.kind == UndoEntry::Detached) {
                FreeTree(entry.key);
            }
        }
        undo.clear();
    }

    // A change took effect: the hook (if any) keeps it, or it is undone and
    // the hook's error is the result. `changes` says what it was, as Apply
    // repeats it; a step that changed nothing is nothing to keep.
    uint32_t Commit(const std::vector<RegistryChange>& changes, std::vector<UndoEntry>& undo) {
        uint32_t result = kErrorSuccess;
        if (hook && !changes.empty()) {
            result = hook(changes);
        }
        std::lock_guard lock(mutex);
        if (result != kErrorSuccess) {
            Undo(undo);
        } else {
            Release(undo);
        }
        return result;
    }

    // Sets a mark of the key at `path`.
    template <class Mark> uint32_t MarkKey(const std::string& path, Mark mark) {
        std::lock_guard lock(mutex);
        uint32_t key = Find(path);
        if (key == kNoKey) {
            return kErrorFileNotFound;
        }
        mark(keys[key]);
        return kErrorSuccess;
    }
};

Registry::Registry() : state_(std::make_shared<State>()) {
    uint32_t top = kNoKey;
    state_->Create("\\Registry\\Machine", false, &top);
    state_->Create("\\Registry\\User", false, &top);
}

uint32_t Registry::CreateKey(const std::string& path, bool* created, RegistryWriter writer) {
    std::lock_guard change(state_->changeMutex);
    uint32_t result;
    uint32_t top = kNoKey;
    std::vector<UndoEntry> undo;
    {
        std::lock_guard lock(state_->mutex);
        result = state_->Create(path, writer == RegistryWriter::Program, &top);
        if (top != kNoKey) {
            undo.push_back({UndoEntry::Created, top, 0, {}});
            if (result != kErrorSuccess) {
                state_->Undo(undo);
                top = kNoKey;
            }
        }
    }
    if (result == kErrorSuccess && top != kNoKey) {
        result = state_->Commit({{RegistryChange::CreateKey, path, {}}}, undo);
    }
    if (created != nullptr) {
        *created = result == kErrorSuccess && top != kNoKey;
    }
    return result;
}

bool Registry::KeyExists(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    return state_->Find(path) != kNoKey;
}

uint32_t Registry::DeleteKey(const std::string& path, RegistryWriter writer) {
    std::lock_guard change(state_->changeMutex);
    std::vector<UndoEntry> undo;
    {
        std::lock_guard lock(state_->mutex);
        uint32_t key = state_->Find(path);
        if (key == kNoKey) {
            return kErrorFileNotFound;
        }
        if (state_->IsRootKey(key) || state_->keys[key].firstChild != kNoKey ||
            state_->Refused(key, writer)) {
            return kErrorAccessDenied;
        }
        state_->DetachTree(key, &undo);
    }
    return state_->Commit({{RegistryChange::DeleteKey, path, {}}}, undo);
}

uint32_t Registry::DeleteTree(const std::string& path, RegistryWriter writer) {
    std::lock_guard change(state_->changeMutex);
    std::vector<UndoEntry> undo;
    {
        std::lock_guard lock(state_->mutex);
        uint32_t key = state_->Find(path);
        if (key == kNoKey) {
            return kErrorFileNotFound;
        }
        if (uint32_t refused = state_->CheckTreeDelete(key, writer)) {
            return refused;
        }
        state_->DetachTree(key, &undo);
    }
    return state_->Commit({{RegistryChange::DeleteKey, path, {}}}, undo);
}

uint32_t Registry::SetValue(const std::string& keyPath, const RegistryValue& value,
                            RegistryWriter writer) {
    if (!ValidValue(value)) {
        return kErrorInvalidParameter;
    }
    std::lock_guard change(state_->changeMutex);
    std::vector<UndoEntry> undo;
    {
        std::lock_guard lock(state_->mutex);
        uint32_t key = state_->Find(keyPath);
        if (key == kNoKey) {
            return kErrorFileNotFound;
        }
        if (state_->Refused(key, writer)) {
            return kErrorAccessDenied;
        }
        state_->SetValueOf(key, value, &undo);
    }
    return state_->Commit({{RegistryChange::SetValue, keyPath, value}}, undo);
}

std::optional<RegistryValue> Registry::QueryValue(const std::string& keyPath,
                                                  const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    uint32_t key = state_->Find(keyPath);
    if (key == kNoKey) {
        return std::nullopt;
    }
    const Key& record = state_->keys[key];
    int index = record.ValueIndex(name);
    if (index < 0) {
        return std::nullopt;
    }
    return record.values[index].Copy();
}

uint32_t Registry::DeleteValue(const std::string& keyPath, const std::string& name,
                               RegistryWriter writer) {
    std::lock_guard change(state_->changeMutex);
    std::vector<UndoEntry> undo;
    {
        std::lock_guard lock(state_->mutex);
        uint32_t key = state_->Find(keyPath);
        if (key == kNoKey) {
            return kErrorFileNotFound;
        }
        if (state_->Refused(key, writer)) {
            return kErrorAccessDenied;
        }
        if (!state_->DeleteValueOf(key, name, &undo)) {
            return kErrorFileNotFound;
        }
    }
    return state_->Commit({{RegistryChange::DeleteValue, keyPath, {name, 0, {}}}}, undo);
}

std::vector<RegistryValue> Registry::Values(const std::string& keyPath) const {
    std::lock_guard lock(state_->mutex);
    std::vector<RegistryValue> values;
    uint32_t key = state_->Find(keyPath);
    if (key != kNoKey) {
        const Key& record = state_->keys[key];
        values.reserve(record.values.size());
        for (const StoredValue& value : record.values) {
            values.push_back(value.Copy());
        }
    }
    return values;
}

std::vector<std::string> Registry::Subkeys(const std::string& keyPath) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> names;
    uint32_t key = state_->Find(keyPath);
    if (key != kNoKey) {
        for (uint32_t child = state_->keys[key].firstChild; child != kNoKey;
             child = state_->keys[child].next) {
            names.push_back(state_->keys[child].name);
        }
    }
    return names;
}

std::optional<std::string> Registry::StoredName(const std::string& keyPath,
                                                const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    uint32_t key = state_->Find(keyPath);
    uint32_t child = key != kNoKey ? state_->Child(key, name) : kNoKey;
    return child != kNoKey ? std::optional<std::string>(state_->keys[child].name) : std::nullopt;
}

uint32_t Registry::SetWriteDenied(const std::string& path, bool denied) {
    return state_->MarkKey(path, [denied](Key& key) { key.writeDenied = denied; });
}

bool Registry::IsWriteDenied(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    uint32_t key = state_->Find(path);
    return key != kNoKey && state_->Denied(key);
}

uint32_t Registry::SetKept(const std::string& path) {
    return state_->MarkKey(path, [](Key& key) { key.kept = true; });
}

bool Registry::HoldsKept(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    uint32_t key = state_->Find(path);
    return key != kNoKey &&
           state_->AnyInTree(key, [](const Key& k) { return k.depth <= 2 || k.kept; });
}

void Registry::SetChangeHook(ChangeHook hook) {
    std::lock_guard lock(state_->mutex);
    state_->hook = std::move(hook);
}

void Registry::ForEachKey(const KeyVisitor& visit) const {
    std::lock_guard lock(state_->mutex);
    const KeyPool& keys = state_->keys;
    // Depth first, parents before their subkeys; "\Registry" and its roots
    // are the frame of the hive, not keys of their own. The path grows and
    // shrinks with the walk: each key's is its parent's and its name.
    std::string path;
    std::vector<RegistryValueView> views;
    std::vector<std::pair<uint32_t, size_t>> pending; // a key, and its parent's path's length
    auto pushChildren = [&](uint32_t parent, size_t length) {
        for (uint32_t child = keys[parent].lastChild; child != kNoKey;
             child = keys[child].previous) {
            pending.push_back({child, length});
        }
    };
    pushChildren(state_->root, 0);
    while (!pending.empty()) {
        auto [key, length] = pending.back();
        pending.pop_back();
        const Key& record = keys[key];
        path.resize(length);
        path += '\\';
        path += record.name;
        if (record.depth >= 3) {
            views.clear();
            for (const StoredValue& value : record.values) {
                views.push_back(value.View());
            }
            visit(path, views);
        }
        pushChildren(key, path.size());
    }
}

std::vector<RegistryKeyContents> Registry::Keys() const {
    std::vector<RegistryKeyContents> keys;
    ForEachKey([&keys](std::string_view path, std::span<const RegistryValueView> values) {
        RegistryKeyContents contents{std::string(path), {}};
        for (const RegistryValueView& value : values) {
            contents.values.push_back({std::string(value.name), value.type,
                                       std::vector<uint8_t>(value.data.begin(), value.data.end())});
        }
        keys.push_back(std::move(contents));
    });
    return keys;
}

uint32_t Registry::Apply(const std::vector<RegistryChange>& changes, RegistryWriter writer,
                         size_t* refused, std::vector<size_t>* skip) {
    size_t next = 0;
    return Apply(
        [&changes, &next](RegistryChange* change) {
            if (next == changes.size()) {
                return Next::End;
            }
            *change = changes[next++];
            return Next::Change;
        },
        writer, refused, skip);
}

uint32_t Registry::Apply(const ChangeSource& next, RegistryWriter writer, size_t* refused,
                         std::vector<size_t>* skip) {
    std::lock_guard change(state_->changeMutex);
    bool program = writer == RegistryWriter::Program;
    State& state = *state_;
    // What took effect, for the hook: changes of missing keys do nothing.
    std::vector<RegistryChange> effective;
    std::vector<UndoEntry> undo;
    size_t index = 0;
    {
        std::lock_guard lock(state.mutex);
        bool keeping = static_cast<bool>(state.hook);
        // The changes of a text come key by key: the key of the last change
        // is found once, while no key has gone since.
        std::string lastPath;
        uint32_t lastKey = kNoKey;
        RegistryChange step;
        for (;; ++index) {
            Next got = next(&step);
            if (got == Next::End) {
                break;
            }
            if (got == Next::Fail) {
                state.Undo(undo);
                if (refused != nullptr) {
                    *refused = index;
                }
                return kErrorInvalidData;
            }
            uint32_t result = kErrorSuccess;
            bool effected = false;
            uint32_t key = kNoKey;
            if (step.kind != RegistryChange::CreateKey) {
                key = lastKey != kNoKey && step.keyPath == lastPath ? lastKey
                                                                    : state.Find(step.keyPath);
            }
            switch (step.kind) {
                case RegistryChange::CreateKey: {
                    uint32_t top = kNoKey;
                    uint32_t made = kNoKey;
                    result = state.Create(step.keyPath, program, &top, &made);
                    if (top != kNoKey) {
                        undo.push_back({UndoEntry::Created, top, 0, {}});
                        effected = result == kErrorSuccess;
                    }
                    if (result == kErrorSuccess) {
                        lastPath = step.keyPath;
                        lastKey = made;
                    }
                    break;
                }
                case RegistryChange::DeleteKey:
                    if (key != kNoKey) {
                        result = state.CheckTreeDelete(key, writer);
                        if (result == kErrorSuccess) {
                            state.DetachTree(key, &undo);
                            lastKey = kNoKey;
                            effected = true;
                        }
                    }
                    break;
                case RegistryChange::SetValue:
                    if (key != kNoKey) {
                        if (state.Refused(key, writer)) {
                            result = kErrorAccessDenied;
                        } else if (!ValidValue(step.value)) {
                            result = kErrorInvalidParameter;
                        } else {
                            state.SetValueOf(key, step.value, &undo);
                            effected = true;
                        }
                    }
                    break;
                case RegistryChange::DeleteValue:
                    if (key != kNoKey) {
                        if (state.Refused(key, writer)) {
                            result = kErrorAccessDenied;
                        } else {
                            effected = state.DeleteValueOf(key, step.value.name, &undo);
                        }
                    }
                    break;
            }
            if (effected && keeping) {
                effective.push_back(step);
            }
            if (result != kErrorSuccess && skip != nullptr) {
                skip->push_back(index);
                continue;
            }
            if (result != kErrorSuccess) {
                state.Undo(undo);
                if (refused != nullptr) {
                    *refused = index;
                }
                return result;
            }
        }
    }
    if (refused != nullptr) {
        *refused = index;
    }
    return state.Commit(effective, undo);
}

} // namespace ntsim
