// The hive's state: its keys and their names, and the operations on its
// tree that a change is made of, each recording how to undo itself. Private
// to the hive (hive.cpp, hive_apply.cpp).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "key_pool.h"
#include "names.h"
#include "ntsim/errors.h"
#include "ntsim/registry.h"

namespace ntsim {

using hive_parts::Key;
using hive_parts::KeyPool;
using hive_parts::kNoKey;
using hive_parts::NameHash;
using hive_parts::NameTable;
using hive_parts::NextName;
using hive_parts::StoredValue;
using hive_parts::UndoEntry;
using hive_parts::ValidValue;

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

    // One change of a step on `key`, the key that it names (kNoKey when
    // that is not there; unused by a key to be made): its result, and
    // whether it changed the hive. `*made` is the key that a CreateKey made
    // or found. A change of a missing key does nothing.
    uint32_t MakeChange(const RegistryChange& step, uint32_t key, RegistryWriter writer,
                        std::vector<UndoEntry>* undo, bool* effected, uint32_t* made) {
        *effected = false;
        if (step.kind == RegistryChange::CreateKey) {
            uint32_t top = kNoKey;
            uint32_t result = Create(step.keyPath, writer == RegistryWriter::Program, &top, made);
            if (top != kNoKey) {
                undo->push_back({UndoEntry::Created, top, 0, {}});
                *effected = result == kErrorSuccess;
            }
            return result;
        }
        if (key == kNoKey) {
            return kErrorSuccess;
        }
        switch (step.kind) {
            case RegistryChange::DeleteKey: {
                uint32_t result = CheckTreeDelete(key, writer);
                if (result == kErrorSuccess) {
                    DetachTree(key, undo);
                    *effected = true;
                }
                return result;
            }
            case RegistryChange::SetValue:
                if (Refused(key, writer)) {
                    return kErrorAccessDenied;
                }
                if (!ValidValue(step.value)) {
                    return kErrorInvalidParameter;
                }
                SetValueOf(key, step.value, undo);
                *effected = true;
                return kErrorSuccess;
            case RegistryChange::DeleteValue:
                if (Refused(key, writer)) {
                    return kErrorAccessDenied;
                }
                *effected = DeleteValueOf(key, step.value.name, undo);
                return kErrorSuccess;
            default:
                return kErrorSuccess;
        }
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

} // namespace ntsim
