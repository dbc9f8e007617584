// The registry as programs see it: key handles with the access that their
// open granted, the rights of limited processes, and the hive kept in the
// machine folder as REGEDIT4 text ("registry.reg"), rewritten after every
// change so that a crash leaves the old or the new file, never a mix. Keys
// whose writes are refused to the programs are listed in "registry.deny"; a
// denial goes with its key, as a key's permissions do.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "ntsim/regedit4.h"
#include "registry_journal.h"
#include "server.h"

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

constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

std::mutex gSaveMutex;
// What the load of a damaged registry file left out, for the System log.
std::string gDamageReport;
std::set<std::string> gDeniedKeys;   // registry paths, as given
RegistryJournal* gJournal = nullptr; // made at the first load, lives with the process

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

// A key of the hive as handles see it: while the key lives, every handle
// opened on it refers to this one object; once the key is deleted it is
// dead for good, and a key made later under the same name is another.
struct Key {
    explicit Key(std::string path) : path(std::move(path)) {}
    const std::string path; // in the hive's terms, "\Registry\Machine\..."
    bool deleted = false;   // guarded by gKeysMutex
};
using KeyRef = std::shared_ptr<Key>;

// The living keys that handles refer to, by lower-case path. Creating and
// deleting keys holds the mutex, so that no handle of a deleted key can
// reach a new key of the same name.
std::mutex gKeysMutex;
std::map<std::string, std::weak_ptr<Key>> gLiveKeys;

// The key object of `path`, which exists; called with gKeysMutex held.
KeyRef LiveKey(const std::string& path) {
    auto& entry = gLiveKeys[AsciiLower(path)];
    KeyRef key = entry.lock();
    if (key == nullptr || key->deleted) {
        key = std::make_shared<Key>(path);
        entry = key;
    }
    return key;
}

// Marks the keys at and below `path` as deleted; called with gKeysMutex held.
void KillKeys(const std::string& path) {
    std::string lower = AsciiLower(path);
    for (auto it = gLiveKeys.begin(); it != gLiveKeys.end();) {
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
        it = gLiveKeys.erase(it);
    }
}

// Called with gKeysMutex held.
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
// root; `path` is the key's path in the hive. Called with gKeysMutex held.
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
// gKeysMutex held.
uint32_t ResolveKey(Caller& caller, uint32_t parent, const std::string& subkey, std::string* path) {
    if (uint32_t result = GetKey(caller, parent, 0, path)) {
        return result;
    }
    if (!subkey.empty() && subkey[0] == '\\') {
        return kErrorBadPathname;
    }
    for (const auto& component : SplitPath(subkey)) {
        if (component.size() > kMaxKeyNameLength || component.find('\0') != std::string::npos) {
            return kErrorInvalidParameter;
        }
        *path += "\\" + component;
    }
    return kErrorSuccess;
}

// A new handle of the caller on the key at `path`, which exists; called
// with gKeysMutex held.
uint32_t InsertKey(Caller& caller, const std::string& path, uint32_t access, uint32_t* handle) {
    return InsertHandle(caller, std::make_shared<KeyObject>(LiveKey(path), access), handle);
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

// 0, or the Win32 error of a write that did not reach the disk.
uint32_t SaveError(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG ? kErrorDiskFull
                                                                : kErrorRegistryIoFailed;
}

uint32_t WriteFileAtomically(const std::string& path, const std::string& text) {
    std::string temporary = path + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return SaveError(errno);
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            int error = written < 0 ? errno : ENOSPC;
            close(fd);
            unlink(temporary.c_str());
            return SaveError(error);
        }
        done += static_cast<size_t>(written);
    }
    int error = fsync(fd) == 0 ? 0 : errno;
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.c_str());
        return SaveError(error);
    }
    // The rename itself is on disk once the folder is.
    std::string folder = path.substr(0, path.rfind('/'));
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return kErrorSuccess;
}

std::string RegistryFile(Machine& machine) {
    return machine.folder() + "/registry.reg";
}
std::string DenyFile(Machine& machine) {
    return machine.folder() + "/registry.deny";
}

uint32_t SaveDenied(Machine& machine) {
    std::string text;
    for (const auto& path : gDeniedKeys) {
        text += path + "\n";
    }
    return WriteFileAtomically(DenyFile(machine), text);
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

} // namespace

uint32_t DeleteKeyTree(const std::string& path) {
    std::lock_guard lock(gKeysMutex);
    uint32_t result = TheMachine().kernel().registry().DeleteTree(path, RegistryWriter::System);
    if (result == kErrorSuccess) {
        KillKeys(path);
    }
    return result;
}

// --- Persistence ---------------------------------------------------------------

void LoadRegistry(Machine& machine) {
    Registry& registry = machine.kernel().registry();
    std::ifstream file(RegistryFile(machine), std::ios::binary);
    if (file) {
        std::stringstream text;
        text << file.rdbuf();
        std::string error;
        if (!ImportRegedit4(registry, text.str(), &error)) {
            // What can be read is kept, and the damaged file stays for
            // inspection beside the mended one that the next save writes.
            std::string damaged = RegistryFile(machine) + ".damaged";
            rename(RegistryFile(machine).c_str(), damaged.c_str());
            std::vector<std::string> problems = SalvageRegedit4(registry, text.str());
            std::string report = RegistryFile(machine) + " was damaged; kept as " + damaged +
                                 ", and all but these parts of it were read:";
            for (const auto& problem : problems) {
                report += "\n" + problem;
            }
            std::fprintf(stderr, "ntsimd: %s\n", report.c_str());
            gDamageReport = report;
        }
    }
    if (gJournal == nullptr) {
        gJournal = new RegistryJournal(machine.folder());
    }
    gJournal->Replay(registry);
    CreateDefaultKeys(registry);
    std::ifstream denied(DenyFile(machine));
    std::string line;
    std::lock_guard lock(gSaveMutex);
    gDeniedKeys.clear();
    while (std::getline(denied, line)) {
        if (!line.empty() && registry.SetWriteDenied(line, true) == 0) {
            gDeniedKeys.insert(line);
        }
    }
}

namespace {

// A deleted key took its denial with it; a key made later under the same
// name must not get it back at the next start (save lock held).
void PruneDenied(Machine& machine) {
    Registry& registry = machine.kernel().registry();
    bool pruned = false;
    for (auto it = gDeniedKeys.begin(); it != gDeniedKeys.end();) {
        if (registry.IsWriteDenied(*it)) {
            ++it;
        } else {
            it = gDeniedKeys.erase(it);
            pruned = true;
        }
    }
    if (pruned) {
        SaveDenied(machine);
    }
}

// A change is in the journal: the text is written whole when the journal
// has grown. A text that cannot be written fails nothing, as the journal
// keeps every change.
uint32_t ChangeKept(Machine& machine) {
    if (gJournal->WantsCompaction()) {
        SaveRegistry(machine);
        return kErrorSuccess;
    }
    std::lock_guard lock(gSaveMutex);
    PruneDenied(machine);
    return kErrorSuccess;
}

} // namespace

// The whole text, written atomically; the journal starts anew after it.
uint32_t SaveRegistry(Machine& machine) {
    std::lock_guard lock(gSaveMutex);
    Registry& registry = machine.kernel().registry();
    uint32_t result = kErrorSuccess;
    bool compacted = gJournal->Compact([&] {
        // The text is taken under the save lock, so a later change is never
        // overwritten by an earlier text.
        result = WriteFileAtomically(RegistryFile(machine), ExportRegedit4(registry));
        return result == kErrorSuccess;
    });
    if (!compacted) {
        std::fprintf(stderr, "ntsimd: cannot save %s (error %u); the journal keeps the changes\n",
                     RegistryFile(machine).c_str(), result);
        return result != kErrorSuccess ? result : kErrorNotEnoughMemory;
    }
    PruneDenied(machine);
    return kErrorSuccess;
}

void ReportRegistryDamage(Machine& machine) {
    if (!gDamageReport.empty()) {
        LogMachineEvent(machine, kEventRegistryDamaged, gDamageReport);
        gDamageReport.clear();
    }
}

void WatchRegistry(Machine& machine) {
    SaveRegistry(machine);
    Registry& registry = machine.kernel().registry();
    registry.SetChangeJournal([](const std::vector<RegistryChange>& changes) -> uint32_t {
        if (int error = gJournal->Write(changes)) {
            std::fprintf(stderr, "ntsimd: cannot write %s (%s); the change is undone\n",
                         gJournal->JournalPath().c_str(), std::strerror(error));
            return SaveError(error);
        }
        return kErrorSuccess;
    });
    registry.SetChangeObserver([&machine] { return ChangeKept(machine); });
}

// --- Requests ------------------------------------------------------------------

uint32_t RegCreateKey(Caller& caller, const protocol::RegCreateKeyRequest& request,
                      protocol::RegCreateKeyRequest::Reply& reply) {
    // From the handle to the change, no key can go or come meanwhile.
    std::lock_guard lock(gKeysMutex);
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
    std::lock_guard lock(gKeysMutex);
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
    std::lock_guard lock(gKeysMutex);
    std::string path;
    if (uint32_t result = GetKey(caller, request.key, kKeySetValue, &path)) {
        return result;
    }
    if (request.name.size() > kMaxValueNameLength) {
        return kErrorInvalidParameter;
    }
    return TheMachine().kernel().registry().SetValue(path,
                                                     {request.name, request.type, request.data});
}

uint32_t RegQueryValue(Caller& caller, const protocol::RegQueryValueRequest& request,
                       protocol::RegQueryValueRequest::Reply& reply) {
    std::lock_guard lock(gKeysMutex);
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
    std::lock_guard lock(gKeysMutex);
    std::string path;
    if (uint32_t result = GetKey(caller, request.key, kKeySetValue, &path)) {
        return result;
    }
    return TheMachine().kernel().registry().DeleteValue(path, request.name);
}

uint32_t RegDeleteKey(Caller& caller, const protocol::RegDeleteKeyRequest& request,
                      protocol::Empty&) {
    // From the handle to the change, no key can go or come meanwhile.
    std::lock_guard lock(gKeysMutex);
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
        KillKeys(path);
    }
    return result;
}

uint32_t RegListKey(Caller&, const protocol::RegListKeyRequest& request,
                    protocol::RegListKeyRequest::Reply& reply) {
    std::string path;
    if (uint32_t result = ToolKeyPath(request.path, &path)) {
        return result;
    }
    Registry& registry = TheMachine().kernel().registry();
    if (!registry.KeyExists(path)) {
        return kErrorFileNotFound;
    }
    reply.path = StoredWin32Path(registry, path);
    for (const auto& value : registry.Values(path)) {
        reply.values.push_back({value.name, value.type, value.data});
    }
    reply.subkeys = registry.Subkeys(path);
    return 0;
}

uint32_t RegExport(Caller& caller, const protocol::RegExportRequest& request,
                   protocol::TextPage& reply) {
    return caller.process.ServeTextPage(
        static_cast<uint32_t>(protocol::Op::RegExport), request.offset,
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
    if (caller.process.limited) {
        return kErrorAccessDenied;
    }
    std::string path;
    if (uint32_t result = ToolKeyPath(request.path, &path)) {
        return result;
    }
    std::lock_guard lock(gKeysMutex);
    // Refused as a whole when any key of the tree is denied or kept.
    uint32_t result = TheMachine().kernel().registry().DeleteTree(path, RegistryWriter::Program);
    if (result == kErrorSuccess) {
        KillKeys(path);
    }
    return result;
}

uint32_t RegSetWriteDenied(Caller& caller, const protocol::RegSetWriteDeniedRequest& request,
                           protocol::Empty&) {
    if (caller.process.limited) {
        return kErrorAccessDenied;
    }
    std::string path;
    if (uint32_t result = ToolKeyPath(request.path, &path)) {
        return result;
    }
    Registry& registry = TheMachine().kernel().registry();
    if (uint32_t result = registry.SetWriteDenied(path, request.denied != 0)) {
        return result;
    }
    std::lock_guard lock(gSaveMutex);
    const std::set<std::string> before = gDeniedKeys;
    bool wasDenied = false;
    // Kept by the hive's stored name, so that a later allow finds it.
    for (auto it = gDeniedKeys.begin(); it != gDeniedKeys.end();) {
        bool same = EqualsNoCase(*it, path);
        wasDenied = wasDenied || same;
        it = same ? gDeniedKeys.erase(it) : std::next(it);
    }
    if (request.denied != 0) {
        gDeniedKeys.insert(path);
    }
    // A denial that is not on disk is not kept either.
    if (uint32_t result = SaveDenied(TheMachine())) {
        gDeniedKeys = before;
        registry.SetWriteDenied(path, wasDenied);
        return result;
    }
    return 0;
}

} // namespace ntsim::server
