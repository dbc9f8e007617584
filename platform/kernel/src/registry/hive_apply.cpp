// A step of changes applied to the hive as one: each change checked and
// made, the step taken back from its undo log when one fails, and what took
// effect handed to the change hook (which saves it) before it is kept.
#include "ntsim/registry.h"

#include <mutex>
#include <string>
#include <vector>

#include "hive_state.h"
#include "ntsim/errors.h"

namespace ntsim {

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
            uint32_t key = kNoKey;
            if (step.kind != RegistryChange::CreateKey) {
                key = lastKey != kNoKey && step.keyPath == lastPath ? lastKey
                                                                    : state.Find(step.keyPath);
            }
            bool effected = false;
            uint32_t made = kNoKey;
            uint32_t result = state.MakeChange(step, key, writer, &undo, &effected, &made);
            if (result == kErrorSuccess && step.kind == RegistryChange::CreateKey) {
                lastPath = step.keyPath;
                lastKey = made;
            } else if (effected && step.kind == RegistryChange::DeleteKey) {
                lastKey = kNoKey;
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
