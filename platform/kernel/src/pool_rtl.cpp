// Pool with per-driver accounting, counted strings, and the registry query
// that drivers use to read their configuration.
#include "pool.h"

#include "driver_strings.h"
#include "ntsim/text.h"
#include "state.h"
#include "thread.h"
#include "verifier.h"

#include <cstdlib>
#include <cstring>

using namespace ntsim;

namespace {

constexpr SIZE_T kMaximumPoolBlock = 64u << 20;

} // namespace

NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE, SIZE_T NumberOfBytes) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr) {
        return nullptr;
    }
    ThreadContext& thread = CurrentThread();
    if (thread.inDeviceControl) {
        AddViolation(*state, DriverNameOf(thread.driver) +
                                 ": ExAllocatePool while handling a device-control request");
    }
    if (FaultFires(*state, Fault::Pool) || NumberOfBytes > kMaximumPoolBlock) {
        return nullptr;
    }
    void* block = std::malloc(NumberOfBytes != 0 ? NumberOfBytes : 1);
    if (block == nullptr) {
        return nullptr;
    }
    {
        std::lock_guard lock(state->poolMutex);
        state->pool[block] = {NumberOfBytes, thread.driver};
    }
    if (thread.driver != nullptr) {
        thread.driver->poolBytes += NumberOfBytes;
    }
    return block;
}

NTKERNELAPI VOID NTAPI ExFreePool(PVOID P) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr) {
        return;
    }
    PoolBlock block;
    {
        std::lock_guard lock(state->poolMutex);
        auto found = state->pool.find(P);
        if (found == state->pool.end()) {
            AddViolation(*state, DriverNameOf(CurrentThread().driver) +
                                     ": ExFreePool of a block that is not allocated (or was "
                                     "freed before)");
            return;
        }
        block = found->second;
        state->pool.erase(found);
    }
    if (block.owner != nullptr) {
        block.owner->poolBytes -= block.size;
    }
    std::free(P);
}

void ntsim::ReleasePoolOf(Kernel::State& state, DriverRecord* driver,
                          std::vector<std::string>* left) {
    std::lock_guard lock(state.poolMutex);
    size_t blocks = 0;
    uint64_t bytes = 0;
    for (auto it = state.pool.begin(); it != state.pool.end();) {
        if (it->second.owner == driver) {
            ++blocks;
            bytes += it->second.size;
            std::free(it->first);
            it = state.pool.erase(it);
        } else {
            ++it;
        }
    }
    if (blocks != 0) {
        left->push_back(std::to_string(blocks) + " pool block(s) of " + std::to_string(bytes) +
                        " bytes");
    }
    driver->poolBytes = 0;
}

void ntsim::FreeAllPool(Kernel::State& state) {
    std::lock_guard lock(state.poolMutex);
    for (const auto& [block, info] : state.pool) {
        std::free(block);
    }
    state.pool.clear();
}

// ---------------------------------------------------------------------------
// Counted strings.

namespace {

// Length of a zero-terminated wide string, looking at no more than `limit`
// characters; `limit` itself when no terminator comes within it.
size_t WideLength(PCWSTR text, size_t limit) {
    size_t length = 0;
    while (length < limit && text[length] != 0) {
        ++length;
    }
    return length;
}

} // namespace

NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (DestinationString == nullptr) {
        return;
    }
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    // Both counts are 16-bit: a longer text is cut to what they can describe.
    size_t length = WideLength(SourceString, 0x7FFE);
    DestinationString->Length = static_cast<USHORT>(length * 2);
    DestinationString->MaximumLength = static_cast<USHORT>(length * 2 + 2);
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Destination == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    size_t bytes = WideLength(Source, 0x8000) * 2;
    if (Destination->Length + bytes > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    uint8_t* end = reinterpret_cast<uint8_t*>(Destination->Buffer) + Destination->Length;
    std::memmove(end, Source, bytes);
    Destination->Length = static_cast<USHORT>(Destination->Length + bytes);
    // A terminator goes in only where room remains for it.
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        WCHAR zero = 0;
        std::memcpy(end + bytes, &zero, sizeof zero);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// RtlQueryRegistryValues.

namespace {

constexpr ULONG kRegistryOptional = 0x80000000; // RTL_REGISTRY_OPTIONAL
constexpr size_t kMaximumPathCharacters = 0x7FFF;

// The 8-bit registry name of a driver's wide text; false when the text holds
// characters the hive cannot name.
bool NarrowName(const std::u16string& text, std::string* name) {
    name->clear();
    for (char16_t c : text) {
        if (c == 0 || c > 0xFF) {
            return false;
        }
        *name += static_cast<char>(c);
    }
    return true;
}

bool BasePath(ULONG relativeTo, PCWSTR path, std::string* keyPath) {
    static const char* const kRoots[] = {
        "",                                                                       // ABSOLUTE
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\",             // SERVICES
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\",              // CONTROL
        "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\", // WINDOWS_NT
        "\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\",                             // DEVICEMAP
        "\\Registry\\User\\.Default\\",                                           // USER
    };
    relativeTo &= ~kRegistryOptional;
    if (relativeTo > RTL_REGISTRY_USER || path == nullptr) {
        return false;
    }
    size_t length = WideLength(path, kMaximumPathCharacters + 1);
    if (length > kMaximumPathCharacters) {
        return false;
    }
    std::u16string wide(length, u'\0');
    std::memcpy(wide.data(), path, length * 2);
    std::string narrow;
    if (!NarrowName(wide, &narrow)) {
        // No key of the hive has such a name.
        narrow = std::string(1, '\x01');
    }
    *keyPath = kRoots[relativeTo] + narrow;
    return true;
}

std::u16string WideName(PCWSTR name) {
    size_t length = WideLength(name, kMaximumPathCharacters);
    std::u16string wide(length, u'\0');
    std::memcpy(wide.data(), name, length * 2);
    return wide;
}

// Data as the query hands it over, to a routine or a direct destination:
// strings as zero-terminated UTF-16.
std::vector<uint8_t> RoutineData(const RegistryValue& value) {
    if (value.type != REG_SZ && value.type != REG_EXPAND_SZ && value.type != REG_MULTI_SZ) {
        return value.data;
    }
    std::vector<uint8_t> wide;
    for (uint8_t c : value.data) {
        wide.push_back(c);
        wide.push_back(0);
    }
    if (value.data.empty() || value.data.back() != 0) {
        wide.push_back(0);
        wide.push_back(0);
    }
    return wide;
}

NTSTATUS CallRoutine(const RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, const RegistryValue& value,
                     PVOID context) {
    std::vector<uint8_t> data = RoutineData(value);
    return entry.QueryRoutine(name, value.type, data.empty() ? nullptr : data.data(),
                              static_cast<ULONG>(data.size()), context, entry.EntryContext);
}

bool IsStringType(ULONG type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The byte length of a default string that its entry gives as 0: up to and
// with its terminator, for a multi-string the empty string that ends it.
size_t DefaultStringLength(ULONG type, PCWSTR text) {
    size_t length = 0;
    if (type == REG_MULTI_SZ) {
        while (text[length] != 0 || text[length + 1] != 0) {
            ++length;
        }
        return (length + 2) * sizeof(WCHAR);
    }
    return (WideLength(text, kMaximumPathCharacters) + 1) * sizeof(WCHAR);
}

// A string value (UTF-16 with its terminator) into the counted string at the
// destination: into the buffer it describes, or, when it has none, into a
// new paged-pool buffer that then belongs to the caller.
NTSTATUS StoreDirectString(PUNICODE_STRING destination, const void* data, size_t length) {
    if (length < sizeof(WCHAR) || length > 0xFFFF) {
        return STATUS_BUFFER_TOO_SMALL; // no counted string can describe it
    }
    if (destination->Buffer == nullptr) {
        PWSTR buffer = static_cast<PWSTR>(ExAllocatePool(PagedPool, length));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        destination->Buffer = buffer;
        destination->MaximumLength = static_cast<USHORT>(length);
    } else if (length > destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(destination->Buffer, data, length);
    destination->Length = static_cast<USHORT>(length - sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Other data larger than a ULONG. The destination begins with a LONG: a
// negative one is the room for the bare data; any other is the size of the
// whole buffer, which receives the data's length and type before the data.
NTSTATUS StoreDirectLarge(PVOID destination, ULONG type, const void* data, size_t length) {
    LONG room = 0;
    std::memcpy(&room, destination, sizeof room);
    if (room < 0) {
        if (length > static_cast<size_t>(-static_cast<int64_t>(room))) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(destination, data, length);
        return STATUS_SUCCESS;
    }
    if (length + 2 * sizeof(ULONG) > static_cast<size_t>(room)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG header[2] = {static_cast<ULONG>(length), type};
    std::memcpy(destination, header, sizeof header);
    std::memcpy(static_cast<uint8_t*>(destination) + sizeof header, data, length);
    return STATUS_SUCCESS;
}

// Stores a value straight into the entry's destination, in the form NT's
// query stores it: a string into the counted string there, data of up to 4
// bytes as they are, larger data by the size rule of StoreDirectLarge. The
// query cannot know how large the destination is: a destination that does
// not fit the value's form is overwritten beyond its end, as on NT, and a
// string stored into a counted string without a buffer leaves the caller a
// pool block to free.
NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const void* data,
                     size_t length) {
    if (entry.EntryContext == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsStringType(type)) {
        return StoreDirectString(static_cast<PUNICODE_STRING>(entry.EntryContext), data, length);
    }
    if (length <= sizeof(ULONG)) {
        if (length != 0) {
            std::memcpy(entry.EntryContext, data, length);
        }
        return STATUS_SUCCESS;
    }
    return StoreDirectLarge(entry.EntryContext, type, data, length);
}

// One entry that names a value: found, default, or missing.
NTSTATUS QueryOne(Registry& registry, const std::string& keyPath,
                  const RTL_QUERY_REGISTRY_TABLE& entry, PVOID context) {
    std::string name;
    if (!NarrowName(WideName(entry.Name), &name)) {
        name = std::string(1, '\x01');
    }
    std::optional<RegistryValue> value = registry.QueryValue(keyPath, name);
    if (!value) {
        if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (entry.DefaultType == REG_NONE) {
            return STATUS_SUCCESS;
        }
        if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
            size_t length = entry.DefaultLength;
            if (length == 0 && IsStringType(entry.DefaultType) && entry.DefaultData != nullptr) {
                length =
                    DefaultStringLength(entry.DefaultType, static_cast<PCWSTR>(entry.DefaultData));
            }
            return StoreDirect(entry, entry.DefaultType, entry.DefaultData, length);
        }
        return entry.QueryRoutine(entry.Name, entry.DefaultType, entry.DefaultData,
                                  entry.DefaultLength, context, entry.EntryContext);
    }
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
        std::vector<uint8_t> data = RoutineData(*value);
        return StoreDirect(entry, value->type, data.data(), data.size());
    }
    return CallRoutine(entry, entry.Name, *value, context);
}

} // namespace

NTSYSAPI NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                               PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                               PVOID) {
    Kernel::State* state = KernelAccess::Current();
    if (state == nullptr || QueryTable == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string basePath;
    if (!BasePath(RelativeTo, Path, &basePath)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (FaultFires(*state, Fault::QueryRegistryValues)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Registry& registry = state->registry;
    if (!registry.KeyExists(basePath)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }

    // The entries in table order, up to the one with neither routine nor
    // name (nor a flag that stands for one).
    std::string keyPath = basePath;
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
         entry->QueryRoutine != nullptr ||
         (entry->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT)) != 0;
         ++entry) {
        if (entry->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY)) {
            keyPath = basePath;
            if ((entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) && entry->Name != nullptr) {
                std::string subkey;
                if (!NarrowName(WideName(entry->Name), &subkey)) {
                    subkey = std::string(1, '\x01');
                }
                keyPath = basePath + "\\" + subkey;
                if (!registry.KeyExists(keyPath)) {
                    if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
                        return STATUS_OBJECT_NAME_NOT_FOUND;
                    }
                    // Skip the entries of a missing optional subkey.
                    while (entry[1].QueryRoutine != nullptr &&
                           !(entry[1].Flags &
                             (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY))) {
                        ++entry;
                    }
                    keyPath = basePath;
                    continue;
                }
            }
            if (entry->QueryRoutine == nullptr) {
                continue;
            }
        }
        NTSTATUS status;
        if (entry->Name == nullptr) {
            if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) {
                return STATUS_INVALID_PARAMETER;
            }
            // No name: the routine sees every value of the key.
            status = STATUS_SUCCESS;
            for (const RegistryValue& value : registry.Values(keyPath)) {
                std::u16string wide = Widen(value.name);
                wide.push_back(u'\0');
                status = CallRoutine(*entry, reinterpret_cast<PWSTR>(wide.data()), value, Context);
                if (!NT_SUCCESS(status)) {
                    break;
                }
            }
        } else {
            status = QueryOne(registry, keyPath, *entry, Context);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
