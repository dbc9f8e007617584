// The object namespace: devices and symbolic links by name, names compared
// without letter case, and "\??\" as the short name of "\DosDevices\".
#include "namespace.h"

#include "driver_strings.h"
#include "io/device.h"
#include "ntsim/text.h"
#include "state.h"

namespace ntsim {

// Accepts only names that begin with a backslash. On false, name may already hold the rejected
// text, so callers should not use it.
bool ReadObjectName(const UNICODE_STRING* string, std::u16string* name) {
    if (!ReadCountedString(string, name) || name->empty() || (*name)[0] != u'\\') {
        return false;
    }
    if (name->size() >= 4 && name->compare(0, 4, u"\\??\\") == 0) {
        *name = u"\\DosDevices\\" + name->substr(4);
    }
    return true;
}

std::shared_ptr<DeviceRecord> ResolveDevice(const Kernel::State& state, std::u16string name) {
    // Bounds the lookups so that links forming a circle end in null. A device is found behind at
    // most 15 links, as it takes the sixteenth lookup itself.
    for (int depth = 0; depth < 16; ++depth) {
        auto it = state.objects.find(AsciiLower(name));
        if (it == state.objects.end()) {
            return nullptr;
        }
        if (!it->second.symbolicLink) {
            return it->second.device;
        }
        name = it->second.target;
    }
    return nullptr;
}

// The driver must not be null, or the kernel's own entries, whose owner is null, would match. Only
// links are reported in left; device names go silently. Another owner's link to a removed device
// stays and then resolves to null.
void ReleaseNamesOf(Kernel::State& state, const std::shared_ptr<DriverRecord>& driver,
                    std::vector<std::string>* left) {
    for (auto it = state.objects.begin(); it != state.objects.end();) {
        if (it->second.owner == driver ||
            (it->second.device && it->second.device->driver == driver)) {
            if (it->second.symbolicLink) {
                left->push_back("the symbolic link " + Narrow(it->second.name));
            }
            it = state.objects.erase(it);
        } else {
            ++it;
        }
    }
}

// Does not follow links, so a link whose target is gone still counts as existing.
bool Kernel::ObjectExists(const std::u16string& name) const {
    std::lock_guard lock(state_->mutex);
    return state_->objects.count(AsciiLower(name)) != 0;
}

std::vector<ObjectInfo> Kernel::Objects() const {
    std::lock_guard lock(state_->mutex);
    std::vector<ObjectInfo> objects;
    // Copies the names as created, not the folded keys. The owner stays empty for an entry with
    // neither owner nor device.
    for (const auto& [folded, entry] : state_->objects) {
        std::string owner;
        if (entry.owner) {
            owner = entry.owner->name;
        } else if (entry.device) {
            owner = entry.device->driver->name;
        }
        objects.push_back({entry.name, entry.symbolicLink, entry.target, owner});
    }
    return objects;
}

} // namespace ntsim
