// Handles: each process's table of handles, the one checked lookup from a
// handle value to its object, and CloseHandle. The objects themselves
// belong to the modules that open them.
#include <algorithm>

#include "handles.h"

#include "ntsim/errors.h"
#include "ntsim/protocol.h"

namespace ntsim::server {

// --- The table of a process ------------------------------------------------------

uint32_t Process::Insert(ObjectRef object) {
    std::lock_guard lock(mutex_);
    size_t slot;
    if (!free_.empty()) {
        // The lowest free slot first, as NT reuses handle values.
        auto lowest = std::min_element(free_.begin(), free_.end());
        slot = *lowest;
        free_.erase(lowest);
    } else {
        // Reached only when no slot is free, so the table never grows past kMaxHandles.
        if (slots_.size() >= kMaxHandles) {
            return 0;
        }
        slot = slots_.size();
        slots_.emplace_back();
    }
    slots_[slot] = std::move(object);
    count_++;
    // Slot 0 becomes handle 4 and slot 1 handle 8, which leaves 0 free to mean failure. Lookup and
    // Remove undo this with handle / 4 - 1.
    return static_cast<uint32_t>((slot + 1) * 4);
}

ObjectRef Process::Lookup(uint32_t handle) const {
    // Without the test for multiples of 4, handle 6 would reach slot 0, as 6 / 4 - 1 is 0, and
    // pass for handle 4.
    if (handle == 0 || handle % 4 != 0) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    size_t slot = handle / 4 - 1;
    return slot < slots_.size() ? slots_[slot] : nullptr;
}

ObjectRef Process::Remove(uint32_t handle, const Object* expected) {
    if (handle == 0 || handle % 4 != 0) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    size_t slot = handle / 4 - 1;
    if (slot >= slots_.size() || slots_[slot] == nullptr) {
        return nullptr;
    }
    if (expected != nullptr && slots_[slot].get() != expected) {
        return nullptr;
    }
    ObjectRef object = std::move(slots_[slot]);
    slots_[slot] = nullptr;
    free_.push_back(static_cast<uint32_t>(slot));
    count_--;
    // Raised under the lock, once the slot is empty: a cached lookup that remembers the old number
    // must ask the table again.
    handleGeneration.fetch_add(1, std::memory_order_release);
    return object;
}

// Empties the table in one step and hands the objects over without closing them; calling Close on
// each is left to the caller. With slots_ and free_ both cleared, the next Insert starts at handle
// 4 again.
std::vector<ObjectRef> Process::TakeAll() {
    std::lock_guard lock(mutex_);
    std::vector<ObjectRef> objects;
    for (auto& slot : slots_) {
        if (slot != nullptr) {
            objects.push_back(std::move(slot));
        }
    }
    slots_.clear();
    free_.clear();
    count_ = 0;
    handleGeneration.fetch_add(1, std::memory_order_release);
    return objects;
}

size_t Process::Count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

// --- Lookup -------------------------------------------------------------------

uint32_t GetHandleObject(Caller& caller, uint32_t handle, Object::Type type, uint32_t access,
                         ObjectRef* object) {
    *object = caller.process.Lookup(handle);
    if (*object == nullptr || (*object)->type != type) {
        *object = nullptr;
        return kErrorInvalidHandle;
    }
    // Every requested bit must have been granted: asking for 3 where 1 was granted leaves 1 and is
    // denied. Asking for 0 passes whatever was granted.
    if (((*object)->access & access) != access) {
        *object = nullptr;
        return kErrorAccessDenied;
    }
    return kErrorSuccess;
}

uint32_t InsertHandle(Caller& caller, ObjectRef object, uint32_t* handle) {
    *handle = caller.process.Insert(object);
    if (*handle == 0) {
        object->Close();
        return kErrorNotEnoughMemory;
    }
    return kErrorSuccess;
}

// --- Requests ------------------------------------------------------------------

uint32_t CloseHandle(Caller& caller, const protocol::CloseHandleRequest& request,
                     protocol::Empty&) {
    // Holding this reference keeps the object alive through Close. It also keeps its address from
    // being reused, so the pointer comparison in Remove cannot match a newer object that took over
    // the handle value.
    ObjectRef object = caller.process.Lookup(request.handle);
    if (object == nullptr || !object->ClosedBy(request.kind)) {
        return kErrorInvalidHandle;
    }
    // Another thread may have closed it meanwhile: only one close wins.
    if (caller.process.Remove(request.handle, object.get()) == nullptr) {
        return kErrorInvalidHandle;
    }
    object->Close();
    return kErrorSuccess;
}

} // namespace ntsim::server
