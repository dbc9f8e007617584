// The machine's registry hive: keys with typed values below "\Registry",
// case-insensitive names, and keys whose writes are refused to programs.
#include "ntsim/registry.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "names.h"
#include "ntsim/errors.h"

namespace ntsim {

namespace {

using registry_names::SplitPath;

std::string FoldedName(const std::string& name) {
    return AsciiLower(name);
}

struct Key {
    std::string name;
    Key* parent = nullptr;
    size_t depth = 0; // names below "\"
    // In creation order, and by folded name for lookup.
    std::vector<std::unique_ptr<Key>> subkeys;
    std::unordered_map<std::string, Key*> byName;
    std::vector<RegistryValue> values;
    bool writeDenied = false;
    bool kept = false; // a key of the system that no one deletes

    Key* Child(const std::string& childName) const {
        auto found = byName.find(FoldedName(childName));
        return found == byName.end() ? nullptr : found->second;
    }

    Key* Adopt(std::unique_ptr<Key> child, size_t position) {
        child->parent = this;
        Key* adopted = child.get();
        byName[FoldedName(adopted->name)] = adopted;
        subkeys.insert(subkeys.begin() + static_cast<std::ptrdiff_t>(position), std::move(child));
        return adopted;
    }

    // Takes the subkey out; `position` tells where it stood.
    std::unique_ptr<Key> Release(Key* child, size_t* position) {
        for (size_t i = 0; i < subkeys.size(); ++i) {
            if (subkeys[i].get() == child) {
                std::unique_ptr<Key> released = std::move(subkeys[i]);
                subkeys.erase(subkeys.begin() + static_cast<std::ptrdiff_t>(i));
                byName.erase(FoldedName(child->name));
                *position = i;
                return released;
            }
        }
        *position = 0;
        return nullptr;
    }

    RegistryValue* Value(const std::string& valueName) {
        for (RegistryValue& value : values) {
            if (EqualsNoCase(value.name, valueName)) {
                return &value;
            }
        }
        return nullptr;
    }

    bool Denied() const {
        for (const Key* key = this; key != nullptr; key = key->parent) {
            if (key->writeDenied) {
                return true;
            }
        }
        return false;
    }
};

// Whether `test` holds for the key or any key below it.
template <class Test> bool AnyInTree(const Key* top, Test test) {
    std::vector<const Key*> pending{top};
    while (!pending.empty()) {
        const Key* next = pending.back();
        pending.pop_back();
        if (test(next)) {
            return true;
        }
        for (const auto& subkey : next->subkeys) {
            pending.push_back(subkey.get());
        }
    }
    return false;
}

// A copy of the tree below `top` (not of `top` itself), made without recursion.
void CopySubkeys(const Key& top, Key* copy) {
    std::vector<std::pair<const Key*, Key*>> pending{{&top, copy}};
    while (!pending.empty()) {
        auto [from, to] = pending.back();
        pending.pop_back();
        for (const auto& subkey : from->subkeys) {
            auto fresh = std::make_unique<Key>();
            fresh->name = subkey->name;
            fresh->depth = subkey->depth;
            fresh->values = subkey->values;
            fresh->writeDenied = subkey->writeDenied;
            fresh->kept = subkey->kept;
            Key* added = to->Adopt(std::move(fresh), to->subkeys.size());
            pending.push_back({subkey.get(), added});
        }
    }
}

// Frees a tree from the bottom up, so that a deep tree costs no deep recursion.
void FreeTree(std::unique_ptr<Key> top) {
    std::vector<std::unique_ptr<Key>> pending;
    pending.push_back(std::move(top));
    while (!pending.empty()) {
        std::unique_ptr<Key> next = std::move(pending.back());
        pending.pop_back();
        if (next == nullptr) {
            continue;
        }
        for (auto& subkey : next->subkeys) {
            pending.push_back(std::move(subkey));
        }
    }
}

// The undo of a key taken out of the hive: it goes back where it stood.
struct Detached {
    Key* parent;
    size_t position;
    std::shared_ptr<std::unique_ptr<Key>> key;

    void PutBack() const { parent->Adopt(std::move(*key), position); }
};

} // namespace

struct Registry::State {
    mutable std::mutex mutex;
    // Held from a change until it is saved (or undone), so that changes
    // and their undoing never interleave.
    std::mutex changeMutex;
    Key root;
    ChangeHook hook;

    ~State() {
        for (auto& subkey : root.subkeys) {
            FreeTree(std::move(subkey));
        }
    }

    Key* Find(const std::string& path) const {
        std::vector<std::string> names;
        if (!SplitPath(path, &names)) {
            return nullptr;
        }
        const Key* key = &root;
        for (const std::string& name : names) {
            key = key->Child(name);
            if (key == nullptr) {
                return nullptr;
            }
        }
        return const_cast<Key*>(key);
    }

    // Creates the key and its parents; `honourDenial` false for the machine's
    // own imports. `top` is the highest key made (nullptr when none was).
    uint32_t Create(const std::string& path, bool honourDenial, Key** top) {
        std::vector<std::string> names;
        if (!SplitPath(path, &names) || names.empty() || registry_names::TooDeep(names)) {
            return kErrorInvalidParameter;
        }
        // Checked first, so that a refused path leaves no part of itself.
        for (const std::string& name : names) {
            if (name.size() > kRegistryMaxKeyNameLength) {
                return kErrorInvalidParameter;
            }
        }
        Key* key = &root;
        *top = nullptr;
        for (const std::string& name : names) {
            Key* child = key->Child(name);
            if (child == nullptr) {
                if (honourDenial && key->Denied()) {
                    return kErrorAccessDenied;
                }
                auto fresh = std::make_unique<Key>();
                fresh->name = name;
                fresh->depth = key->depth + 1;
                child = key->Adopt(std::move(fresh), key->subkeys.size());
                if (*top == nullptr) {
                    *top = child;
                }
            }
            key = child;
        }
        return kErrorSuccess;
    }

    // The key at `path` taken out of the hive, when `check` lets it go.
    template <class Check>
    uint32_t Detach(const std::string& path, Check check, Detached* detached) {
        std::lock_guard lock(mutex);
        Key* key = Find(path);
        if (key == nullptr) {
            return kErrorFileNotFound;
        }
        if (uint32_t refused = check(key)) {
            return refused;
        }
        detached->parent = key->parent;
        detached->key =
            std::make_shared<std::unique_ptr<Key>>(key->parent->Release(key, &detached->position));
        return kErrorSuccess;
    }

    // The key whose values `writer` may change; the caller holds `mutex`.
    uint32_t FindWritable(const std::string& path, RegistryWriter writer, Key** key) const;

    // Sets a mark of the key at `path`.
    template <class Mark> uint32_t MarkKey(const std::string& path, Mark mark) {
        std::lock_guard lock(mutex);
        Key* key = Find(path);
        if (key == nullptr) {
            return kErrorFileNotFound;
        }
        mark(key);
        return kErrorSuccess;
    }

    static void SetValueOf(Key* key, const RegistryValue& value) {
        if (RegistryValue* existing = key->Value(value.name)) {
            existing->type = value.type;
            existing->data = value.data;
        } else {
            key->values.push_back(value);
        }
    }

    // A change took effect: the hook (if any) keeps it, or `undo` takes it
    // back and the hook's error is the result. `changes` says what it was,
    // as Apply repeats it; a step that changed nothing is nothing to keep.
    uint32_t Commit(const std::vector<RegistryChange>& changes, const std::function<void()>& undo) {
        uint32_t result = kErrorSuccess;
        if (hook && !changes.empty()) {
            result = hook(changes);
        }
        if (result != kErrorSuccess) {
            std::lock_guard lock(mutex);
            undo();
        }
        return result;
    }
};

Registry::Registry() : state_(std::make_shared<State>()) {
    Key* top = nullptr;
    state_->Create("\\Registry\\Machine", false, &top);
    state_->Create("\\Registry\\User", false, &top);
}

namespace {

// Keys that no one deletes: "\Registry", its roots and the keys the system
// keeps (SetKept).
bool IsRootKey(const Key* key) {
    return key->parent == nullptr || key->parent->parent == nullptr ||
           key->parent->parent->parent == nullptr || key->kept;
}

bool Refused(const Key* key, RegistryWriter writer) {
    return writer == RegistryWriter::Program && key->Denied();
}

bool ValidValue(const RegistryValue& value) {
    return value.name.size() <= kRegistryMaxValueNameLength &&
           value.data.size() <= kRegistryMaxValueDataSize;
}

// Why the tree below `key` may not go: one of its keys is kept, or (for
// programs) denied.
uint32_t CheckTreeDelete(const Key* key, RegistryWriter writer) {
    if (AnyInTree(key, [](const Key* k) { return IsRootKey(k); })) {
        return kErrorAccessDenied;
    }
    if (writer == RegistryWriter::Program &&
        (key->Denied() || AnyInTree(key, [](const Key* k) { return k->writeDenied; }))) {
        return kErrorAccessDenied;
    }
    return kErrorSuccess;
}

} // namespace

uint32_t Registry::State::FindWritable(const std::string& path, RegistryWriter writer,
                                       Key** key) const {
    *key = Find(path);
    if (*key == nullptr) {
        return kErrorFileNotFound;
    }
    return Refused(*key, writer) ? kErrorAccessDenied : kErrorSuccess;
}

uint32_t Registry::CreateKey(const std::string& path, bool* created, RegistryWriter writer) {
    std::lock_guard change(state_->changeMutex);
    uint32_t result;
    Key* top = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        result = state_->Create(path, writer == RegistryWriter::Program, &top);
    }
    if (result == kErrorSuccess && top != nullptr) {
        result = state_->Commit({{RegistryChange::CreateKey, path, {}}}, [top] {
            size_t position = 0;
            FreeTree(top->parent->Release(top, &position));
        });
    }
    if (created != nullptr) {
        *created = result == kErrorSuccess && top != nullptr;
    }
    return result;
}

bool Registry::KeyExists(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    return state_->Find(path) != nullptr;
}

uint32_t Registry::DeleteKey(const std::string& path, RegistryWriter writer) {
    std::lock_guard change(state_->changeMutex);
    Detached detached{};
    uint32_t result = state_->Detach(
        path,
        [writer](const Key* key) {
            bool refused = IsRootKey(key) || !key->subkeys.empty() || Refused(key, writer);
            return refused ? kErrorAccessDenied : kErrorSuccess;
        },
        &detached);
    if (result != kErrorSuccess) {
        return result;
    }
    return state_->Commit({{RegistryChange::DeleteKey, path, {}}},
                          [detached] { detached.PutBack(); });
}

uint32_t Registry::DeleteTree(const std::string& path, RegistryWriter writer) {
    std::lock_guard change(state_->changeMutex);
    Detached detached{};
    uint32_t result = state_->Detach(
        path, [writer](const Key* key) { return CheckTreeDelete(key, writer); }, &detached);
    if (result != kErrorSuccess) {
        return result;
    }
    result =
        state_->Commit({{RegistryChange::DeleteKey, path, {}}}, [detached] { detached.PutBack(); });
    if (result == kErrorSuccess) {
        FreeTree(std::move(*detached.key));
    }
    return result;
}

uint32_t Registry::SetValue(const std::string& keyPath, const RegistryValue& value,
                            RegistryWriter writer) {
    if (!ValidValue(value)) {
        return kErrorInvalidParameter;
    }
    std::lock_guard change(state_->changeMutex);
    Key* key = nullptr;
    std::optional<RegistryValue> previous;
    {
        std::lock_guard lock(state_->mutex);
        if (uint32_t result = state_->FindWritable(keyPath, writer, &key)) {
            return result;
        }
        if (RegistryValue* existing = key->Value(value.name)) {
            previous = *existing;
        }
        State::SetValueOf(key, value);
    }
    return state_->Commit({{RegistryChange::SetValue, keyPath, value}}, [key, &previous, &value] {
        if (previous) {
            State::SetValueOf(key, *previous);
        } else {
            std::erase_if(key->values,
                          [&](const RegistryValue& v) { return EqualsNoCase(v.name, value.name); });
        }
    });
}

std::optional<RegistryValue> Registry::QueryValue(const std::string& keyPath,
                                                  const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    Key* key = state_->Find(keyPath);
    if (key == nullptr) {
        return std::nullopt;
    }
    if (RegistryValue* value = key->Value(name)) {
        return *value;
    }
    return std::nullopt;
}

uint32_t Registry::DeleteValue(const std::string& keyPath, const std::string& name,
                               RegistryWriter writer) {
    std::lock_guard change(state_->changeMutex);
    Key* key = nullptr;
    RegistryValue removed;
    size_t position = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (uint32_t result = state_->FindWritable(keyPath, writer, &key)) {
            return result;
        }
        auto it = std::find_if(key->values.begin(), key->values.end(),
                               [&](const RegistryValue& v) { return EqualsNoCase(v.name, name); });
        if (it == key->values.end()) {
            return kErrorFileNotFound;
        }
        position = static_cast<size_t>(it - key->values.begin());
        removed = std::move(*it);
        key->values.erase(it);
    }
    return state_->Commit({{RegistryChange::DeleteValue, keyPath, {name, 0, {}}}}, [key, &removed,
                                                                                    position] {
        key->values.insert(key->values.begin() + static_cast<std::ptrdiff_t>(position), removed);
    });
}

std::vector<RegistryValue> Registry::Values(const std::string& keyPath) const {
    std::lock_guard lock(state_->mutex);
    Key* key = state_->Find(keyPath);
    return key != nullptr ? key->values : std::vector<RegistryValue>{};
}

std::vector<std::string> Registry::Subkeys(const std::string& keyPath) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> names;
    if (Key* key = state_->Find(keyPath)) {
        names.reserve(key->subkeys.size());
        for (const auto& subkey : key->subkeys) {
            names.push_back(subkey->name);
        }
    }
    return names;
}

std::optional<std::string> Registry::StoredName(const std::string& keyPath,
                                                const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    Key* key = state_->Find(keyPath);
    Key* child = key != nullptr ? key->Child(name) : nullptr;
    return child != nullptr ? std::optional<std::string>(child->name) : std::nullopt;
}

uint32_t Registry::SetWriteDenied(const std::string& path, bool denied) {
    return state_->MarkKey(path, [denied](Key* key) { key->writeDenied = denied; });
}

bool Registry::IsWriteDenied(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    Key* key = state_->Find(path);
    return key != nullptr && key->Denied();
}

uint32_t Registry::SetKept(const std::string& path) {
    return state_->MarkKey(path, [](Key* key) { key->kept = true; });
}

bool Registry::HoldsKept(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    Key* key = state_->Find(path);
    return key != nullptr && AnyInTree(key, [](const Key* k) { return IsRootKey(k); });
}

void Registry::SetChangeHook(ChangeHook hook) {
    std::lock_guard lock(state_->mutex);
    state_->hook = std::move(hook);
}

std::vector<RegistryKeyContents> Registry::Keys() const {
    std::lock_guard lock(state_->mutex);
    std::vector<RegistryKeyContents> keys;
    // Depth first, parents before their subkeys; "\Registry" and its roots
    // are the frame of the hive, not keys of their own.
    // Each key's path is its parent's and its name: built once per key.
    std::vector<std::pair<const Key*, std::string>> pending{{&state_->root, ""}};
    while (!pending.empty()) {
        auto [key, path] = std::move(pending.back());
        pending.pop_back();
        for (auto it = key->subkeys.rbegin(); it != key->subkeys.rend(); ++it) {
            pending.push_back({it->get(), path + "\\" + (*it)->name});
        }
        if (key->depth >= 3) {
            keys.push_back({std::move(path), key->values});
        }
    }
    return keys;
}

uint32_t Registry::Apply(const std::vector<RegistryChange>& changes, RegistryWriter writer,
                         size_t* refused, std::vector<size_t>* skip) {
    std::lock_guard change(state_->changeMutex);
    // The hive as it was, to go back to when a change is refused or cannot
    // be saved: the changes apply as one step or not at all.
    auto before = std::make_shared<Key>();
    auto restore = [this, before] {
        for (auto& subkey : state_->root.subkeys) {
            FreeTree(std::move(subkey));
        }
        state_->root.subkeys.clear();
        state_->root.byName.clear();
        for (auto& subkey : before->subkeys) {
            state_->root.Adopt(std::move(subkey), state_->root.subkeys.size());
        }
    };
    bool program = writer == RegistryWriter::Program;
    // What took effect, for the hook: changes of missing keys do nothing.
    std::vector<RegistryChange> effective;
    {
        std::lock_guard lock(state_->mutex);
        CopySubkeys(state_->root, before.get());
        for (size_t i = 0; i < changes.size(); ++i) {
            const RegistryChange& step = changes[i];
            uint32_t result = kErrorSuccess;
            Key* key = state_->Find(step.keyPath);
            switch (step.kind) {
                case RegistryChange::CreateKey: {
                    Key* top = nullptr;
                    result = state_->Create(step.keyPath, program, &top);
                    if (result == kErrorSuccess && top != nullptr) {
                        effective.push_back(step);
                    }
                    break;
                }
                case RegistryChange::DeleteKey:
                    if (key != nullptr) {
                        result = CheckTreeDelete(key, writer);
                        if (result == kErrorSuccess) {
                            size_t position = 0;
                            FreeTree(key->parent->Release(key, &position));
                            effective.push_back(step);
                        }
                    }
                    break;
                case RegistryChange::SetValue:
                    if (key != nullptr) {
                        if (Refused(key, writer)) {
                            result = kErrorAccessDenied;
                        } else if (!ValidValue(step.value)) {
                            result = kErrorInvalidParameter;
                        } else {
                            State::SetValueOf(key, step.value);
                            effective.push_back(step);
                        }
                    }
                    break;
                case RegistryChange::DeleteValue:
                    if (key != nullptr) {
                        if (Refused(key, writer)) {
                            result = kErrorAccessDenied;
                        } else if (std::erase_if(key->values, [&](const RegistryValue& v) {
                                       return EqualsNoCase(v.name, step.value.name);
                                   }) != 0) {
                            effective.push_back(step);
                        }
                    }
                    break;
            }
            if (result != kErrorSuccess && skip != nullptr) {
                skip->push_back(i);
                continue;
            }
            if (result != kErrorSuccess) {
                restore();
                if (refused != nullptr) {
                    *refused = i;
                }
                return result;
            }
        }
    }
    if (refused != nullptr) {
        *refused = changes.size();
    }
    return state_->Commit(effective, restore);
}

} // namespace ntsim
