/*
 * Zellmark driver: the range configuration. Five REG_DWORD values in the
 * Range0 key below the driver's service key say which range the driver
 * serves; they are read with one registry query at each start.
 */
#include "driver.h"

/* Counted strings count bytes in 16 bits. */
#define MAXIMUM_COUNTED_STRING_BYTES 0xFFFF

/* The key below the service key, and the room it takes: 7 characters and a terminating zero. */
static const WCHAR RangeKeySuffix[] = L"\\Range0";
#define RANGE_KEY_EXTRA_BYTES sizeof(RangeKeySuffix)

/* Flags of every entry: the value must exist, and its data go straight to the variable. */
#define RANGE_VALUE_QUERY_FLAGS (RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_DIRECT)

/* Five values, the entry that ends the table, and two spare entries. */
#define RANGE_QUERY_TABLE_ENTRIES 8

/*
 * Forms RegistryPath followed by Suffix in a new paged-pool buffer of the
 * path's length plus ExtraBytes, zero-terminated. On success the caller frees
 * Path->Buffer with ExFreePool; on failure there is no buffer and the event
 * has been logged.
 */
NTSTATUS NTAPI BuildRangeKeyPath(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                 PCWSTR Suffix, ULONG ExtraBytes, PUNICODE_STRING Path) {
    ULONG Capacity;
    PWSTR Buffer;

    /*
     * 1. The capacity must fit the 16-bit counts of the counted string; a
     * service key path this long cannot name a key of ours, and wrapping
     * the count would give a buffer too small for what is copied into it.
     */
    Capacity = (ULONG)RegistryPath->Length + ExtraBytes;
    if (Capacity > MAXIMUM_COUNTED_STRING_BYTES) {
        LogDriverError(DriverObject, STATUS_OBJECT_NAME_INVALID, ZELLMARK_MSG_REGISTRY_ENTRIES);
        return STATUS_OBJECT_NAME_INVALID;
    }

    /* 2. The buffer. */
    Buffer = (PWSTR)ExAllocatePool(PagedPool, Capacity);
    if (Buffer == NULL) {
        LogDriverError(DriverObject, STATUS_NO_MEMORY, ZELLMARK_MSG_NO_PAGED_POOL);
        return STATUS_NO_MEMORY;
    }

    /* 3. The service key path, without a terminator. */
    RtlCopyMemory(Buffer, RegistryPath->Buffer, RegistryPath->Length);
    Path->Buffer = Buffer;
    Path->Length = RegistryPath->Length;
    Path->MaximumLength = (USHORT)Capacity;

    /* 4. The suffix and, in the room that remains, the terminating zero. */
    RtlAppendUnicodeToString(Path, Suffix);

    return STATUS_SUCCESS;
}

/* One entry of the query table: a required REG_DWORD stored straight into Destination. */
static VOID SetRangeValueQuery(PRTL_QUERY_REGISTRY_TABLE Entry, PCWSTR ValueName,
                               PULONG Destination) {
    Entry->QueryRoutine = NULL;
    Entry->Flags = RANGE_VALUE_QUERY_FLAGS;
    Entry->Name = (PWSTR)ValueName;
    Entry->EntryContext = Destination;
    Entry->DefaultType = REG_NONE;
    Entry->DefaultData = NULL;
    Entry->DefaultLength = 0;
}

/*
 * Reads Base, Length, BusType, BusNr and Mapping from the Range0 key below
 * the driver's service key. Every failure is logged before it is returned.
 *
 * The direct query stores what the value holds; a value of another type than
 * REG_DWORD is refused by the kernel's query with a type mismatch, which
 * ends the start like a missing value, so that nothing but four bytes ever
 * reaches a variable.
 */
NTSTATUS NTAPI ReadRangeConfig(PUNICODE_STRING RegistryPath, PDRIVER_OBJECT DriverObject,
                               PULONG Base, PULONG Length, PULONG BusType, PULONG BusNr,
                               PULONG Mapping) {
    UNICODE_STRING Path;
    RTL_QUERY_REGISTRY_TABLE QueryTable[RANGE_QUERY_TABLE_ENTRIES];
    NTSTATUS Status;

    /* 1. The key's full path. */
    Status =
        BuildRangeKeyPath(DriverObject, RegistryPath, RangeKeySuffix, RANGE_KEY_EXTRA_BYTES, &Path);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    /* 2. Five required values in this order; the zero-filled sixth entry ends the table. */
    RtlZeroMemory(QueryTable, sizeof(QueryTable));
    SetRangeValueQuery(&QueryTable[0], L"Base", Base);
    SetRangeValueQuery(&QueryTable[1], L"Length", Length);
    SetRangeValueQuery(&QueryTable[2], L"BusType", BusType);
    SetRangeValueQuery(&QueryTable[3], L"BusNr", BusNr);
    SetRangeValueQuery(&QueryTable[4], L"Mapping", Mapping);

    /* 3. One query of the whole table. */
    Status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, Path.Buffer, QueryTable, NULL, NULL);

    /* 4. The path is not needed any more, whatever the query found. */
    ExFreePool(Path.Buffer);

    /* 5. A missing, mistyped or unreadable value ends the start. */
    if (!NT_SUCCESS(Status)) {
        LogDriverError(DriverObject, Status, ZELLMARK_MSG_REGISTRY_ENTRIES);
        return Status;
    }

    return STATUS_SUCCESS;
}
