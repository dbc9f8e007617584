// The registry as programs see it: key handles with the access that their
// open granted, the rights of limited processes, and the keys whose writes
// are refused to the programs (a denial goes with its key, as a key's
// permissions do). The hive is kept in the machine folder by the
// machine's registry store (registry_store.h).
#include <cstdio>
#include <map>

#include "registry.h"

#include "eventlog.h"
#include "handles.h"
#include "ntsim/errors.h"
#include "ntsim/kernel.h"
#include "ntsim/platform.h"
#include "ntsim/regedit4.h"
#include "ntsim/server/machine.h"
#include "ntsim/text.h"
#include "registry_store.h"

namespace ntsim::server {

namespace {

constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;
constexpr uint32_t kKeyCreateSubKey = 0x0004;
constexpr uint32_t kKeyCreateLink = 0x0020;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;
constexpr uint32_t kKeyAllAccess = 0xF003F;
constexpr uint32_t kKeyWriteRights =
    kKeySetValue | kKeyCreateSubKey | kKeyCreateLink | kDelete | kWriteDac | kWriteOwner;

// The rights an open asks for, generic rights mapped as NT maps them for keys.
uint32_t KeyAccess(uint32_t requested, bool limited) {
    uint32_t access = requested & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll |
                                    kMaximumAllowed);
    if (requested & (kGenericRead | kGenericExecute)) {
        access |= kKeyRead;
    }
    if (requested & kGenericWrite) {
        access |= kKeyWrite;
    }
    if (requested & kGenericAll) {
        access |= kKeyAllAccess;
    }
    if (requested & kMaximumAllowed) {
        access |= limited ? kKeyRead : kKeyAllAccess;
    }
    return access;
}

constexpr const char* kMachineRoot = "\\Registry\\Machine";

using Key = LiveKeys::Key;
using KeyRef = LiveKeys::KeyRef;

// Called with the live keys' lock held.
bool KeyAlive(Key& key) {
    // A key cannot go by another way than those below; should it, its
    // handles still die with it.
    if (!key.deleted && !TheMachine().kernel().registry().KeyExists(key.path)) {
        key.deleted = true;
    }
    return !key.deleted;
}

// One open of a key: the key and the rights that the open granted.
class KeyObject : public Object {
public:
    static constexpr Type kType = Type::Key;

    KeyObject(KeyRef key, uint32_t access) : Object(kType, access), key(std::move(key)) {}

    bool ClosedBy(uint32_t closeKind) const override {
        return closeKind == protocol::kCloseKernelObject || closeKind == protocol::kCloseKey;
    }

    const KeyRef key;
};

// The caller's key handle with at least `needed` rights, or the machine
// root; `path` is the key's path in the hive. Called with the live keys' lock
// held.
uint32_t GetKey(Caller& caller, uint32_t handle, uint32_t needed, std::string* path) {
    if (handle == protocol::kHkeyLocalMachine) {
        *path = kMachineRoot;
        // The root is open to everyone for reading; writing to it needs an administrator.
        return (needed & kKeyWriteRights) && caller.process.limited ? kErrorAccessDenied
                                                                    : kErrorSuccess;
    }
    std::shared_ptr<KeyObject> object;
    if (uint32_t result = GetHandleObject(caller, handle, needed, &object)) {
        return result;
    }
    if (!KeyAlive(*object->key)) {
        return kErrorKeyDeleted;
    }
    *path = object->key->path;
    return kErrorSuccess;
}

// The hive path of `subkey` below the key that `parent` names. Called with
// the live keys' lock held.
uint32_t ResolveKey(Caller& caller, uint32_t parent, const std::string& subkey, std::string* path) {
    if (uint32_t result = GetKey(caller, parent, 0, path)) {
        return result;
    }
    if (!subkey.empty() && subkey[0] == '\\') {
        return kErrorBadPathname;
    }
    for (const auto& component : SplitPath(subkey)) {
        if (component.size() > kRegistryMaxKeyNameLength ||
            component.find('\0') != std::string::npos) {
            return kErrorInvalidParameter;
        }
        *path += "\\" + component;
    }
    return kErrorSuccess;
}

// A new handle of the caller on the key at `path`, which exists; called
// with the live keys' lock held.
uint32_t InsertKey(Caller& caller, const std::string& path, uint32_t access, uint32_t* handle) {
    KeyRef key = TheMachine().liveKeys().Get(path);
    return InsertHandle(caller, std::make_shared<KeyObject>(std::move(key), access), handle);
}

// Opening for writing: refused to limited processes everywhere under HKLM,
// and to everyone on a key whose writes are refused.
uint32_t CheckWriteOpen(Caller& caller, const std::string& path, uint32_t access) {
    if ((access & kKeyWriteRights) == 0) {
        return kErrorSuccess;
    }
    if (caller.process.limited) {
        return kErrorAccessDenied;
    }
    if (TheMachine().kernel().registry().IsWriteDenied(path)) {
        return kErrorAccessDenied;
    }
    return kErrorSuccess;
}

// The kernel makes the keys that every NT machine has; the machine adds
// its version, at its first start.
void CreateDefaultKeys(Registry& registry) {
    // The hive roots and the keys of the service database and the event log.
    for (const char* kept :
         {"\\Registry\\Machine\\SYSTEM", "\\Registry\\Machine\\SOFTWARE",
          "\\Registry\\Machine\\HARDWARE", "\\Registry\\Machine\\SYSTEM\\CurrentControlSet",
          kServicesKey, kEventLogKey, kEventLogSourcesKey}) {
        registry.SetKept(kept);
    }
    const std::string version =
        "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    registry.CreateKey(version);
    if (!registry.QueryValue(version, "SystemRoot")) {
        registry.SetValue(version, {"SystemRoot", 1, PackText("C:\\WINNT")});
    }
    if (!registry.QueryValue(version, "CurrentVersion")) {
        registry.SetValue(version, {"CurrentVersion", 1, PackText("4.0")});
    }
}

// "HKEY_LOCAL_MACHINE\..." with each name as the hive keeps it.
std::string StoredWin32Path(Registry& registry, const std::string& path) {
    std::string stored = kMachineRoot;
    for (const auto& component : SplitPath(path.substr(stored.size()))) {
        stored += "\\" + registry.StoredName(stored, component).value_or(component);
    }
    return Win32PathFromRegistry(stored);
}

uint32_t ToolKeyPath(const std::string& win32Path, std::string* path) {
    auto registryPath = RegistryPathFromWin32(win32Path);
    if (!registryPath) {
        return kErrorFileNotFound;
    }
    *path = *registryPath;
    while (path->size() > 1 && path->back() == '\\') {
        path->pop_back();
    }
    return 0;
}

// The key a tool changes: tools that change the hive run unlimited.
uint32_t ToolChangePath(const Caller& caller, const std::string& win32Path, std::string* path) {
    if (caller.process.limited) {
        return kErrorAccessDenied;
    }
    return ToolKeyPath(win32Path, path);
}

} // namespace

// --- The keys that handles refer to --------------------------------------------

LiveKeys::KeyRef LiveKeys::Get(const std::string& path) {
    auto& entry = keys_[AsciiLower(path)];
    KeyRef key = entry.lock();
    if (key == nullptr || key->deleted) {
        key = std::make_shared<Key>(path);
        entry = key;
    }
    return key;
}

void LiveKeys::Kill(const std::string& path) {
    std::string lower = AsciiLower(path);
    for (auto it = keys_.begin(); it != keys_.end();) {
        const std::string& name = it->first;
        bool below = name == lower ||
                     (name.size() > lower.size() && name.compare(0, lower.size(), lower) == 0 &&
                      name[lower.size()] == '\\');
        if (!below) {
            ++it;
            continue;
        }
        if (KeyRef key = it->second.lock()) {
            key->deleted = true;
        }
        it = keys_.erase(it);
    }
}

uint32_t DeleteKeyTree(const std::string& path) {
    std::lock_guard lock(TheMachine().liveKeys().mutex());
    uint32_t result = TheMachine().kernel().registry().DeleteTree(path, RegistryWriter::System);
    if (result == kErrorSuccess) {
        TheMachine().liveKeys().Kill(path);
    }
    return result;
}

// --- Persistence ---------------------------------------------------------------

void LoadRegistry(Machine& machine) {
    Registry& registry = machine.kernel().registry();
    machine.registryStore().Load(registry);
    CreateDefaultKeys(registry);
    machine.registryStore().LoadDenials(registry);
}

void WatchRegistry(Machine& machine) {
    machine.registryStore().Watch(machine.kernel().registry());
}

uint32_t SaveRegistry(Machine& machine) {
    uint32_t result = machine.registryStore().Compact(machine.kernel().registry());
    if (result != kErrorSuccess) {
        std::fprintf(stderr,
                     "ntsimd: cannot save the registry (error %u); its journal keeps the changes\n",
                     result);
    }
    return result;
}

void ReportRegistryDamage(Machine& machine) {
    for (const std::string& report : machine.registryStore().TakeDamageReports()) {
        LogMachineEvent(machine, kEventRegistryDamaged, report);
    }
}

// --- Requests ------------------------------------------------------------------

uint32_t RegCreateKey(Caller& caller, const protocol::RegCreateKeyRequest& request,
                      protocol::RegCreateKeyRequest::Reply& reply) {
    // From the handle to the change, no key can go or come meanwhile.
    std::lock_guard lock(TheMachine().liveKeys().mutex());
    std::string path;
    if (uint32_t result = ResolveKey(caller, request.parent, request.subkey, &path)) {
        return result;
    }
    if (path == kMachineRoot) {
        return kErrorAccessDenied;
    }
    Registry& registry = TheMachine().kernel().registry();
    uint32_t access = KeyAccess(request.access, caller.process.limited);
    bool exists = registry.KeyExists(path);
    // Creating a key writes to its parent; opening one for writing needs the right to.
    if (!exists && caller.process.limited) {
        return kErrorAccessDenied;
    }
    if (uint32_t result = CheckWriteOpen(caller, path, access)) {
        return result;
    }
    bool created = false;
    if (!exists) {
        if (uint32_t result = registry.CreateKey(path, &created)) {
            return result;
        }
    }
    reply.disposition = created ? 1 : 2; // REG_CREATED_NEW_KEY, REG_OPENED_EXISTING_KEY
    return InsertKey(caller, path, access, &reply.handle);
}

uint32_t RegOpenKey(Caller& caller, const protocol::RegOpenKeyRequest& request,
                    protocol::RegOpenKeyRequest::Reply& reply) {
    // From the handle to the change, no key can go or come meanwhile.
    std::lock_guard lock(TheMachine().liveKeys().mutex());
    std::string path;
    if (uint32_t result = ResolveKey(caller, request.parent, request.subkey, &path)) {
        return result;
    }
    if (!TheMachine().kernel().registry().KeyExists(path)) {
        return kErrorFileNotFound;
    }
    uint32_t access = KeyAccess(request.access, caller.process.limited);
    if (uint32_t result = CheckWriteOpen(caller, path, access)) {
        return result;
    }
    return InsertKey(caller, path, access, &reply.handle);
}

uint32_t RegSetValue(Caller& caller, const protocol::RegSetValueRequest& request,
                     protocol::Empty&) {
    std::lock_guard lock(TheMachine().liveKeys().mutex());
    std::string path;
    if (uint32_t result = GetKey(caller, request.key, kKeySetValue, &path)) {
        return result;
    }
    if (request.name.size() > kRegistryMaxValueNameLength) {
        return kErrorInvalidParameter;
    }
    return TheMachine().kernel().registry().SetValue(path,
                                                     {request.name, request.type, request.data});
}

uint32_t RegQueryValue(Caller& caller, const protocol::RegQueryValueRequest& request,
                       protocol::RegQueryValueRequest::Reply& reply) {
    std::lock_guard lock(TheMachine().liveKeys().mutex());
    std::string path;
    if (uint32_t result = GetKey(caller, request.key, kKeyQueryValue, &path)) {
        return result;
    }
    auto value = TheMachine().kernel().registry().QueryValue(path, request.name);
    if (!value) {
        return kErrorFileNotFound;
    }
    reply.type = value->type;
    reply.data = value->data;
    return kErrorSuccess;
}

uint32_t RegDeleteValue(Caller& caller, const protocol::RegDeleteValueRequest& request,
                        protocol::Empty&) {
    std::lock_guard lock(TheMachine().liveKeys().mutex());
    std::string path;
    if (uint32_t result = GetKey(caller, request.key, kKeySetValue, &path)) {
        return result;
    }
    return TheMachine().kernel().registry().DeleteValue(path, request.name);
}

uint32_t RegDeleteKey(Caller& caller, const protocol::RegDeleteKeyRequest& request,
                      protocol::Empty&) {
    // From the handle to the change, no key can go or come meanwhile.
    std::lock_guard lock(TheMachine().liveKeys().mutex());
    std::string path;
    if (uint32_t result = ResolveKey(caller, request.key, request.subkey, &path)) {
        return result;
    }
    Registry& registry = TheMachine().kernel().registry();
    if (!registry.KeyExists(path)) {
        return kErrorFileNotFound;
    }
    if (caller.process.limited || path == kMachineRoot) {
        return kErrorAccessDenied;
    }
    uint32_t result = registry.DeleteKey(path);
    if (result == kErrorSuccess) {
        TheMachine().liveKeys().Kill(path);
    }
    return result;
}

uint32_t RegListKey(Caller& caller, const protocol::RegListKeyRequest& request,
                    protocol::TextPage& reply) {
    std::string path;
    if (uint32_t result = ToolKeyPath(request.path, &path)) {
        return result;
    }
    bool oneValue = request.oneValue != 0;
    // Empty when the key or its value is gone: no listing is.
    auto list = [&path, oneValue, &request] {
        Registry& registry = TheMachine().kernel().registry();
        protocol::KeyListing listing;
        if (!registry.KeyExists(path)) {
            return std::string();
        }
        listing.path = StoredWin32Path(registry, path);
        if (oneValue) {
            auto value = registry.QueryValue(path, request.value);
            if (!value) {
                return std::string();
            }
            listing.values.push_back({value->name, value->type, std::move(value->data)});
        } else {
            for (auto& value : registry.Values(path)) {
                listing.values.push_back({value.name, value.type, std::move(value.data)});
            }
            listing.subkeys = registry.Subkeys(path);
        }
        std::vector<uint8_t> bytes;
        wire::Writer writer(bytes);
        writer(listing);
        return std::string(bytes.begin(), bytes.end());
    };
    uint32_t result = caller.process.ServeTextPage(protocol::Op::RegListKey, oneValue,
                                                   request.offset, list, reply);
    return result == kErrorSuccess && reply.total == 0 ? kErrorFileNotFound : result;
}

uint32_t RegExport(Caller& caller, const protocol::RegExportRequest& request,
                   protocol::TextPage& reply) {
    return caller.process.ServeTextPage(
        protocol::Op::RegExport, false, request.offset,
        [] { return ExportRegedit4(TheMachine().kernel().registry()); }, reply);
}

uint32_t RegImport(Caller& caller, const protocol::RegImportRequest& request,
                   protocol::TextReply& reply) {
    if (caller.process.limited) {
        return kErrorAccessDenied;
    }
    if (!caller.process.AddImportPiece(request.text)) {
        return kErrorNotEnoughMemory;
    }
    if (request.more != 0) {
        return kErrorSuccess;
    }
    // As a program: denied keys are refused to the import as to any write.
    uint32_t result = 0;
    ImportRegedit4(TheMachine().kernel().registry(), caller.process.TakeImportText(), &reply.text,
                   RegistryWriter::Program, &result);
    return result;
}

uint32_t RegDeleteTree(Caller& caller, const protocol::RegDeleteTreeRequest& request,
                       protocol::Empty&) {
    std::string path;
    if (uint32_t result = ToolChangePath(caller, request.path, &path)) {
        return result;
    }
    std::lock_guard lock(TheMachine().liveKeys().mutex());
    // Refused as a whole when any key of the tree is denied or kept.
    uint32_t result = TheMachine().kernel().registry().DeleteTree(path, RegistryWriter::Program);
    if (result == kErrorSuccess) {
        TheMachine().liveKeys().Kill(path);
    }
    return result;
}

uint32_t RegSetWriteDenied(Caller& caller, const protocol::RegSetWriteDeniedRequest& request,
                           protocol::Empty&) {
    std::string path;
    if (uint32_t result = ToolChangePath(caller, request.path, &path)) {
        return result;
    }
    Machine& machine = TheMachine();
    return machine.registryStore().SetWriteDenied(machine.kernel().registry(), path,
                                                  request.denied != 0);
}

} // namespace ntsim::server
