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

/* Flags of every entry: the value must exist; a query routine stores it. */
#define RANGE_VALUE_QUERY_FLAGS RTL_QUERY_REGISTRY_REQUIRED

/* The number of RangeConfig values. */
#define RANGE_VALUE_COUNT 5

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

/* Where the query routine puts one value, and whether it has put it there. */
typedef struct _RANGE_VALUE {
    PULONG Destination;
    BOOLEAN Stored;
} RANGE_VALUE, *PRANGE_VALUE;

/*
 * The query routine of every value. A direct query would store a value of
 * another type in another form (a string as a counted string, larger data
 * with its own size rules), which does not fit a 32-bit variable; so the
 * type and the size are checked here, and only a 4-byte REG_DWORD is stored.
 */
static NTSTATUS NTAPI StoreRangeValue(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                      ULONG ValueLength, PVOID Context, PVOID EntryContext) {
    PRANGE_VALUE Value = (PRANGE_VALUE)EntryContext;

    (void)ValueName;
    (void)Context;
    if (ValueType != REG_DWORD || ValueLength != sizeof(ULONG) || ValueData == NULL) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    RtlCopyMemory(Value->Destination, ValueData, sizeof(ULONG));
    Value->Stored = TRUE;
    return STATUS_SUCCESS;
}

/* One entry of the query table: a required value that StoreRangeValue puts into Value. */
static VOID SetRangeValueQuery(PRTL_QUERY_REGISTRY_TABLE Entry, PCWSTR ValueName,
                               PRANGE_VALUE Value, PULONG Destination) {
    Value->Destination = Destination;
    Value->Stored = FALSE;
    Entry->QueryRoutine = StoreRangeValue;
    Entry->Flags = RANGE_VALUE_QUERY_FLAGS;
    Entry->Name = (PWSTR)ValueName;
    Entry->EntryContext = Value;
    Entry->DefaultType = REG_NONE;
    Entry->DefaultData = NULL;
    Entry->DefaultLength = 0;
}

/* Whether the query has stored every value: one that it found but never handed over is not there.
 */
static BOOLEAN AllRangeValuesStored(const RANGE_VALUE* Values) {
    ULONG Index;

    for (Index = 0; Index < RANGE_VALUE_COUNT; Index++) {
        if (!Values[Index].Stored) {
            return FALSE;
        }
    }
    return TRUE;
}

/*
 * Reads Base, Length, BusType, BusNr and Mapping from the Range0 key below
 * the driver's service key. Every failure is logged before it is returned.
 *
 * A value of another type than a 4-byte REG_DWORD is refused with a type
 * mismatch, which ends the start like a missing value, so that nothing but
 * four bytes ever reaches a variable and the query allocates nothing.
 */
NTSTATUS NTAPI ReadRangeConfig(PUNICODE_STRING RegistryPath, PDRIVER_OBJECT DriverObject,
                               PULONG Base, PULONG Length, PULONG BusType, PULONG BusNr,
                               PULONG Mapping) {
    UNICODE_STRING Path;
    RTL_QUERY_REGISTRY_TABLE QueryTable[RANGE_QUERY_TABLE_ENTRIES];
    RANGE_VALUE Values[RANGE_VALUE_COUNT];
    NTSTATUS Status;

    /* 1. The key's full path. */
    Status =
        BuildRangeKeyPath(DriverObject, RegistryPath, RangeKeySuffix, RANGE_KEY_EXTRA_BYTES, &Path);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    /* 2. Five required values in this order; the zero-filled sixth entry ends the table. */
    RtlZeroMemory(QueryTable, sizeof(QueryTable));
    SetRangeValueQuery(&QueryTable[0], L"Base", &Values[0], Base);
    SetRangeValueQuery(&QueryTable[1], L"Length", &Values[1], Length);
    SetRangeValueQuery(&QueryTable[2], L"BusType", &Values[2], BusType);
    SetRangeValueQuery(&QueryTable[3], L"BusNr", &Values[3], BusNr);
    SetRangeValueQuery(&QueryTable[4], L"Mapping", &Values[4], Mapping);

    /* 3. One query of the whole table. */
    Status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, Path.Buffer, QueryTable, NULL, NULL);
    if (NT_SUCCESS(Status) && !AllRangeValuesStored(Values)) {
        Status = STATUS_OBJECT_TYPE_MISMATCH;
    }

    /* 4. The path is not needed any more, whatever the query found. */
    ExFreePool(Path.Buffer);

    /* 5. A missing, mistyped or unreadable value ends the start. */
    if (!NT_SUCCESS(Status)) {
        LogDriverError(DriverObject, Status, ZELLMARK_MSG_REGISTRY_ENTRIES);
        return Status;
    }

    return STATUS_SUCCESS;
}
