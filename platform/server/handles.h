// The one way from a handle value of a process to its object, and the one
// way to a new handle.
#pragma once

#include <cstdint>
#include <memory>

#include "ntsim/server/process.h"

namespace ntsim::server {

// The caller's handle, of the kind `type`, opened with at least the rights
// in `access`. Returns 0, ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED.
uint32_t GetHandleObject(Caller& caller, uint32_t handle, Object::Type type, uint32_t access,
                         ObjectRef* object);
// The same for the kind `T` (a class with `static constexpr Object::Type kType`).
template <class T>
uint32_t GetHandleObject(Caller& caller, uint32_t handle, uint32_t access,
                         std::shared_ptr<T>* object) {
    ObjectRef found;
    uint32_t result = GetHandleObject(caller, handle, T::kType, access, &found);
    *object = result == 0 ? std::static_pointer_cast<T>(found) : nullptr;
    return result;
}

// A new handle of the caller for `object`: 0 or ERROR_NOT_ENOUGH_MEMORY
// (the table is full; the object is closed again).
uint32_t InsertHandle(Caller& caller, ObjectRef object, uint32_t* handle);

} // namespace ntsim::server
