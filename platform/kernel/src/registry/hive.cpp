// The machine's registry hive: keys with typed values below "\Registry",
// case-insensitive names, and keys whose writes are refused to programs.
#include "ntsim/registry.h"

#include <memory>

#include "names.h"

namespace ntsim {

namespace {

using registry_names::SplitPath;

struct Key {
    std::string name;
    Key* parent = nullptr;
    std::vector<std::unique_ptr<Key>> subkeys;
    std::vector<RegistryValue> values;
    bool writeDenied = false;

    Key* Child(const std::string& childName) const {
        for (const auto& subkey : subkeys) {
            if (EqualsNoCase(subkey->name, childName)) {
                return subkey.get();
            }
        }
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

} // namespace

struct Registry::State {
    mutable std::mutex mutex;
    Key root;
    std::function<void()> observer;
    std::function<void(const RegistryChange&)> journal;

    void Journal(RegistryChange::Kind kind, const std::string& path,
                 const RegistryValue& value = {}) {
        if (journal) {
            journal(RegistryChange{kind, path, value});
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
    // own imports.
    uint32_t Create(const std::string& path, bool honourDenial, bool* created) {
        std::vector<std::string> names;
        if (!SplitPath(path, &names) || names.empty() || registry_names::TooDeep(names)) {
            return kErrorInvalidParameter;
        }
        Key* key = &root;
        bool madeOne = false;
        for (const std::string& name : names) {
            Key* child = key->Child(name);
            if (child == nullptr) {
                if (honourDenial && key->Denied()) {
                    return kErrorAccessDenied;
                }
                auto fresh = std::make_unique<Key>();
                fresh->name = name;
                fresh->parent = key;
                child = fresh.get();
                key->subkeys.push_back(std::move(fresh));
                madeOne = true;
            }
            key = child;
        }
        if (created != nullptr) {
            *created = madeOne;
        }
        return kErrorSuccess;
    }

    static void Remove(Key* key) {
        Key* parent = key->parent;
        for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
            if (it->get() == key) {
                parent->subkeys.erase(it);
                return;
            }
        }
    }

    static void SetValueOf(Key* key, const RegistryValue& value) {
        if (RegistryValue* existing = key->Value(value.name)) {
            existing->type = value.type;
            existing->data = value.data;
        } else {
            key->values.push_back(value);
        }
    }
};

Registry::Registry() : state_(std::make_shared<State>()) {
    state_->Create("\\Registry\\Machine", false, nullptr);
    state_->Create("\\Registry\\User", false, nullptr);
}

namespace {

// Keys that no one deletes: "\Registry" and its roots.
bool IsRootKey(const Key* key) {
    return key->parent == nullptr || key->parent->parent == nullptr ||
           key->parent->parent->parent == nullptr;
}

bool Refused(const Key* key, RegistryWriter writer) {
    return writer == RegistryWriter::Program && key->Denied();
}

} // namespace

uint32_t Registry::CreateKey(const std::string& path, bool* created, RegistryWriter writer) {
    uint32_t result;
    bool made = false;
    {
        std::lock_guard lock(state_->mutex);
        result = state_->Create(path, writer == RegistryWriter::Program, &made);
        if (result == kErrorSuccess && made) {
            state_->Journal(RegistryChange::CreateKey, path);
        }
    }
    if (created != nullptr) {
        *created = made;
    }
    if (result == kErrorSuccess && made && state_->observer) {
        state_->observer();
    }
    return result;
}

bool Registry::KeyExists(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    return state_->Find(path) != nullptr;
}

uint32_t Registry::DeleteKey(const std::string& path, RegistryWriter writer) {
    {
        std::lock_guard lock(state_->mutex);
        Key* key = state_->Find(path);
        if (key == nullptr) {
            return kErrorFileNotFound;
        }
        if (IsRootKey(key) || !key->subkeys.empty() || Refused(key, writer)) {
            return kErrorAccessDenied;
        }
        State::Remove(key);
        state_->Journal(RegistryChange::DeleteKey, path);
    }
    if (state_->observer) {
        state_->observer();
    }
    return kErrorSuccess;
}

uint32_t Registry::DeleteTree(const std::string& path, RegistryWriter writer) {
    {
        std::lock_guard lock(state_->mutex);
        Key* key = state_->Find(path);
        if (key == nullptr) {
            return kErrorFileNotFound;
        }
        if (IsRootKey(key) || Refused(key, writer)) {
            return kErrorAccessDenied;
        }
        // A denied key anywhere below protects the whole tree from programs.
        std::vector<const Key*> pending{key};
        while (writer == RegistryWriter::Program && !pending.empty()) {
            const Key* next = pending.back();
            pending.pop_back();
            if (next->writeDenied) {
                return kErrorAccessDenied;
            }
            for (const auto& subkey : next->subkeys) {
                pending.push_back(subkey.get());
            }
        }
        State::Remove(key);
        state_->Journal(RegistryChange::DeleteKey, path);
    }
    if (state_->observer) {
        state_->observer();
    }
    return kErrorSuccess;
}

uint32_t Registry::SetValue(const std::string& keyPath, const RegistryValue& value,
                            RegistryWriter writer) {
    {
        std::lock_guard lock(state_->mutex);
        Key* key = state_->Find(keyPath);
        if (key == nullptr) {
            return kErrorFileNotFound;
        }
        if (Refused(key, writer)) {
            return kErrorAccessDenied;
        }
        State::SetValueOf(key, value);
        state_->Journal(RegistryChange::SetValue, keyPath, value);
    }
    if (state_->observer) {
        state_->observer();
    }
    return kErrorSuccess;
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
    {
        std::lock_guard lock(state_->mutex);
        Key* key = state_->Find(keyPath);
        if (key == nullptr) {
            return kErrorFileNotFound;
        }
        if (Refused(key, writer)) {
            return kErrorAccessDenied;
        }
        bool found = false;
        for (auto it = key->values.begin(); it != key->values.end(); ++it) {
            if (EqualsNoCase(it->name, name)) {
                key->values.erase(it);
                found = true;
                break;
            }
        }
        if (!found) {
            return kErrorFileNotFound;
        }
        state_->Journal(RegistryChange::DeleteValue, keyPath, RegistryValue{name, 0, {}});
    }
    if (state_->observer) {
        state_->observer();
    }
    return kErrorSuccess;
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
        for (const auto& subkey : key->subkeys) {
            names.push_back(subkey->name);
        }
    }
    return names;
}

uint32_t Registry::SetWriteDenied(const std::string& path, bool denied) {
    std::lock_guard lock(state_->mutex);
    Key* key = state_->Find(path);
    if (key == nullptr) {
        return kErrorFileNotFound;
    }
    key->writeDenied = denied;
    return kErrorSuccess;
}

bool Registry::IsWriteDenied(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    Key* key = state_->Find(path);
    return key != nullptr && key->Denied();
}

void Registry::SetChangeObserver(std::function<void()> observer) {
    std::lock_guard lock(state_->mutex);
    state_->observer = std::move(observer);
}

void Registry::SetChangeJournal(std::function<void(const RegistryChange&)> journal) {
    std::lock_guard lock(state_->mutex);
    state_->journal = std::move(journal);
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
        if (!IsRootKey(key)) {
            keys.push_back({std::move(path), key->values});
        }
    }
    return keys;
}

void Registry::Apply(const std::vector<RegistryChange>& changes) {
    {
        std::lock_guard lock(state_->mutex);
        for (const RegistryChange& change : changes) {
            switch (change.kind) {
                case RegistryChange::CreateKey: {
                    bool made = false;
                    if (state_->Create(change.keyPath, false, &made) == kErrorSuccess && made) {
                        state_->Journal(change.kind, change.keyPath);
                    }
                    break;
                }
                case RegistryChange::DeleteKey:
                    if (Key* key = state_->Find(change.keyPath);
                        key != nullptr && !IsRootKey(key)) {
                        State::Remove(key);
                        state_->Journal(change.kind, change.keyPath);
                    }
                    break;
                case RegistryChange::SetValue:
                    if (Key* key = state_->Find(change.keyPath)) {
                        State::SetValueOf(key, change.value);
                        state_->Journal(change.kind, change.keyPath, change.value);
                    }
                    break;
                case RegistryChange::DeleteValue:
                    if (Key* key = state_->Find(change.keyPath)) {
                        for (auto it = key->values.begin(); it != key->values.end(); ++it) {
                            if (EqualsNoCase(it->name, change.value.name)) {
                                key->values.erase(it);
                                state_->Journal(change.kind, change.keyPath, change.value);
                                break;
                            }
                        }
                    }
                    break;
            }
        }
    }
    if (state_->observer) {
        state_->observer();
    }
}

std::optional<std::string> RegistryPathFromWin32(const std::string& win32Path) {
    static const char* const kRoots[] = {"HKEY_LOCAL_MACHINE", "HKLM"};
    for (const char* root : kRoots) {
        std::string prefix = root;
        if (EqualsNoCase(win32Path, prefix)) {
            return std::string("\\Registry\\Machine");
        }
        if (StartsWithNoCase(win32Path, prefix + "\\")) {
            return "\\Registry\\Machine" + win32Path.substr(prefix.size());
        }
    }
    return std::nullopt;
}

std::string Win32PathFromRegistry(const std::string& registryPath) {
    static const std::pair<const char*, const char*> kRoots[] = {
        {"\\Registry\\Machine", "HKEY_LOCAL_MACHINE"}, {"\\Registry\\User", "HKEY_USERS"}};
    for (const auto& [kernelRoot, win32Root] : kRoots) {
        std::string prefix = kernelRoot;
        if (EqualsNoCase(registryPath, prefix) || StartsWithNoCase(registryPath, prefix + "\\")) {
            return win32Root + registryPath.substr(prefix.size());
        }
    }
    return registryPath;
}

} // namespace ntsim
