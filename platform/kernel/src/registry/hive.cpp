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
#include <memory>

#include "hive_state.h"
#include "names.h"
#include "ntsim/errors.h"

namespace ntsim {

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

} // namespace ntsim
