// A driver for testing the kernel: what it does at start, in its requests
// and at unload is chosen by values of its service key, so that one file
// can behave well or misbehave in each of the ways the verifier must catch.
#include <ntddk.h>

#include <string.h>
#include <unistd.h>

#include "test_driver.h"

namespace {

// Starts, serves and unloads one device as the service key's values direct. DriverEntry reads the
// key into a Config on its stack, then takes the mapping, the resource claim, the device and the
// link in that order. What later calls need is copied into the TestExtension inside the device,
// because the Config is gone once DriverEntry returns. Requests enter through Dispatch, which
// counts opens and closes and passes device-control codes on to DeviceControl. Requests can run at
// the same time, so the counters in the extension are changed atomically. Unload finds the
// mapping, link name and flags in the extension, and therefore deletes the device last.
struct TestExtension {
    ULONG Flags;
    // Empty when no link was made; Unload tests the first character before it deletes the link.
    WCHAR LinkName[64];
    PVOID Mapping;
    ULONG MappingLength;
    ULONG Creates;
    ULONG Closes;
    // KTEST_SLEEP requests now between their increment and decrement; MostConcurrent is the
    // highest value this has reached.
    LONG Concurrent;
    LONG MostConcurrent;
};

// The service key's values as ReadConfig finds them. DriverEntry zeroes the whole struct first, so
// an absent string stays empty and selects the built-in name.
struct Config {
    ULONG Flags;
    // Nonzero makes DriverEntry return this status after everything has been set up.
    ULONG StartStatus;
    ULONG PortBus;
    ULONG PortBase;
    // Zero means that no port range is claimed.
    ULONG PortLength;
    ULONG MemoryBus;
    ULONG MemoryBase;
    // Zero means that nothing is translated or mapped.
    ULONG MemoryLength;
    ULONG MemoryCaching;
    WCHAR DeviceName[64];
    WCHAR LinkName[64];
};

// Query routine for the two string values; EntryContext is one of Config's 64-character arrays. A
// value of another type or longer than 63 characters gives an error, which ends the query and so
// the driver's start.
NTSTATUS NTAPI CopyString(PWSTR, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID,
                          PVOID EntryContext) {
    if (ValueType != REG_SZ || ValueLength > 63 * sizeof(WCHAR)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Registry strings need not carry a terminator. With the array zeroed and at most 63
    // characters copied, the last element stays 0.
    memset(EntryContext, 0, 64 * sizeof(WCHAR));
    memcpy(EntryContext, ValueData, ValueLength);
    return STATUS_SUCCESS;
}

// Fills a table entry for a DWORD that RtlQueryRegistryValues stores straight into destination,
// with 0 when the value is absent. The entry keeps a pointer to the default until the query runs,
// so zero has to be static.
void Default(RTL_QUERY_REGISTRY_TABLE* entry, PCWSTR name, PULONG destination) {
    static ULONG zero = 0;
    entry->Flags = RTL_QUERY_REGISTRY_DIRECT;
    entry->Name = const_cast<PWSTR>(name);
    entry->EntryContext = destination;
    entry->DefaultType = REG_DWORD;
    entry->DefaultData = &zero;
    entry->DefaultLength = sizeof zero;
}

NTSTATUS ReadConfig(PUNICODE_STRING RegistryPath, Config* config) {
    // The service key path is counted, not terminated: make a terminated copy.
    WCHAR path[256];
    // Length counts bytes. Refusing equality as well keeps one element free for the terminator:
    // with two-byte characters the array has 512 bytes, and the longest path, 510 bytes, puts its
    // 0 at index 255.
    if (RegistryPath->Length >= sizeof path) {
        return STATUS_INVALID_PARAMETER;
    }
    memcpy(path, RegistryPath->Buffer, RegistryPath->Length);
    path[RegistryPath->Length / sizeof(WCHAR)] = 0;

    RTL_QUERY_REGISTRY_TABLE table[12];
    // Entries 0 to 10 are filled below; entry 11 stays all zero and ends the table. A new value
    // needs a larger array, or the query loses its end mark.
    memset(table, 0, sizeof table);
    Default(&table[0], L"Flags", &config->Flags);
    Default(&table[1], L"StartStatus", &config->StartStatus);
    Default(&table[2], L"PortBus", &config->PortBus);
    Default(&table[3], L"PortBase", &config->PortBase);
    Default(&table[4], L"PortLength", &config->PortLength);
    Default(&table[5], L"MemoryBus", &config->MemoryBus);
    Default(&table[6], L"MemoryBase", &config->MemoryBase);
    Default(&table[7], L"MemoryLength", &config->MemoryLength);
    Default(&table[10], L"MemoryCaching", &config->MemoryCaching);
    // The string entries have no default type, so the routine is not called for an absent value.
    table[8].QueryRoutine = CopyString;
    table[8].Name = const_cast<PWSTR>(L"DeviceName");
    table[8].EntryContext = config->DeviceName;
    table[9].QueryRoutine = CopyString;
    table[9].Name = const_cast<PWSTR>(L"LinkName");
    table[9].EntryContext = config->LinkName;
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, nullptr, nullptr);
}

// Describes one exclusive range on bus 0, either memory or ports. With KTEST_CLAIM_MEMORY set the
// port values are ignored, even if PortLength is nonzero.
void FillClaim(CM_RESOURCE_LIST* list, const Config& config) {
    bool memory = (config.Flags & KTEST_CLAIM_MEMORY) != 0;
    memset(list, 0, sizeof *list);
    list->Count = 1;
    list->List[0].InterfaceType =
        static_cast<INTERFACE_TYPE>(memory ? config.MemoryBus : config.PortBus);
    list->List[0].BusNumber = 0;
    list->List[0].PartialResourceList.Count = 1;
    CM_PARTIAL_RESOURCE_DESCRIPTOR& range = list->List[0].PartialResourceList.PartialDescriptors[0];
    range.Type = memory ? CmResourceTypeMemory : CmResourceTypePort;
    range.ShareDisposition = CmResourceShareDriverExclusive;
    range.Flags = memory ? 0 : CM_RESOURCE_PORT_IO;
    // The bases are unsigned 32-bit values, so they widen without a sign: 0xFEB00000 stays a
    // positive 64-bit address.
    range.u.Generic.Start.QuadPart = memory ? config.MemoryBase : config.PortBase;
    range.u.Generic.Length = memory ? config.MemoryLength : config.PortLength;
}

// Reporting a list with a Count of 0 replaces the driver's earlier claim with nothing, which is
// how a claim is released.
void DropClaim(PDRIVER_OBJECT DriverObject) {
    CM_RESOURCE_LIST empty;
    memset(&empty, 0, sizeof empty);
    BOOLEAN conflict;
    IoReportResourceUsage(nullptr, DriverObject, &empty, sizeof empty, nullptr, nullptr, 0, FALSE,
                          &conflict);
}

// Builds one error-log packet with a single insertion string. The flags decide whether it is
// written once, twice or not at all; KTEST_LOG_NEVER_WRITTEN is tested first and wins over
// KTEST_LOG_WRITTEN_TWICE.
void LogEntry(PDRIVER_OBJECT DriverObject, ULONG flags) {
    static const WCHAR kName[] = L"Ktest";
    UCHAR size = sizeof(IO_ERROR_LOG_PACKET) + sizeof kName;
    PIO_ERROR_LOG_PACKET packet =
        static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(DriverObject, size));
    // A missing log entry does not stop the driver's start.
    if (packet == nullptr) {
        return;
    }
    packet->ErrorCode = static_cast<NTSTATUS>(KTEST_EVENT_FIRST);
    packet->FinalStatus = STATUS_NO_MEMORY;
    packet->UniqueErrorValue = 7;
    packet->NumberOfStrings = 1;
    // The string begins where dump data would, as this packet carries none. In the event text %1
    // is the device or driver name, so this first string is %2 and the first message reads "Port
    // Ktest busy."
    packet->StringOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);
    memcpy(reinterpret_cast<UCHAR*>(packet) + packet->StringOffset, kName, sizeof kName);
    if (flags & KTEST_LOG_NEVER_WRITTEN) {
        return;
    }
    IoWriteErrorLogEntry(packet);
    // The first write hands the packet over to the system; the second call with the same pointer
    // is the misbehaviour this flag asks for.
    if (flags & KTEST_LOG_WRITTEN_TWICE) {
        IoWriteErrorLogEntry(packet);
    }
}

// Finishes a request and returns the same status, so that the dispatch result agrees with
// IoStatus. The IRP no longer belongs to the driver after IoCompleteRequest, so callers read and
// write its buffer beforehand.
NTSTATUS Complete(PIRP Irp, NTSTATUS status, ULONG_PTR information) {
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// Reads a 32-bit input word, or gives 0 if the input is too short to hold it. With 8 bytes of
// input, index 1 needs 8 and is read, while index 2 needs 12 and yields 0. The length test comes
// first, so an empty input never touches the system buffer.
ULONG InputWord(PIRP Irp, ULONG index) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->Parameters.DeviceIoControl.InputBufferLength < (index + 1) * 4) {
        return 0;
    }
    ULONG value;
    memcpy(&value, static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer) + index * 4, 4);
    return value;
}

// The control codes use buffered transfer, so input and output share the system buffer. Input
// words must be fetched before this overwrites them, and the caller checks the output length.
void Output(PIRP Irp, const void* data, ULONG length) {
    memcpy(Irp->AssociatedIrp.SystemBuffer, data, length);
}

// Carries out one control code. Most cases end in Complete; the misbehaving ones complete twice,
// not at all, or return a status that differs from the completed one.
NTSTATUS DeviceControl(TestExtension* extension, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case KTEST_ECHO:
        case KTEST_ECHO_WRITE_ACCESS:
        case KTEST_ECHO_READ_ACCESS:
            // The system buffer already holds the input; report as many
            // bytes as the first word asks for.
            return Complete(Irp, STATUS_SUCCESS, InputWord(Irp, 0));
        case KTEST_COMPLETE_WITH:
            // Both words are passed on unchanged; with no input they are 0, which means
            // STATUS_SUCCESS and no bytes.
            return Complete(Irp, static_cast<NTSTATUS>(InputWord(Irp, 0)), InputWord(Irp, 1));
        case KTEST_PORT_READ:
        case KTEST_PORT_WRITE: {
            ULONG port = InputWord(Irp, 0);
            ULONG width = InputWord(Irp, 1);
            ULONG value = InputWord(Irp, 2);
            bool write = stack->Parameters.DeviceIoControl.IoControlCode == KTEST_PORT_WRITE;
            PUCHAR address = reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(port));
            // Widths other than 1 and 2, including a missing width word, take the 32-bit access.
            // Narrow reads are zero-extended into value: a byte 0xFF comes back as 0x000000FF.
            if (width == 1) {
                write ? WRITE_PORT_UCHAR(address, static_cast<UCHAR>(value))
                      : void(value = READ_PORT_UCHAR(address));
            } else if (width == 2) {
                write ? WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(address),
                                          static_cast<USHORT>(value))
                      : void(value = READ_PORT_USHORT(reinterpret_cast<PUSHORT>(address)));
            } else {
                write ? WRITE_PORT_ULONG(reinterpret_cast<PULONG>(address), value)
                      : void(value = READ_PORT_ULONG(reinterpret_cast<PULONG>(address)));
            }
            // A read whose output has no room for the word has still accessed the port; it
            // succeeds with 0 bytes.
            if (write || outputLength < 4) {
                return Complete(Irp, STATUS_SUCCESS, 0);
            }
            Output(Irp, &value, 4);
            return Complete(Irp, STATUS_SUCCESS, 4);
        }
        case KTEST_REGISTER_READ:
        case KTEST_REGISTER_WRITE: {
            // The offset is signed, so a request can also name an address below the mapping:
            // 0xFFFFFFFC means 4 bytes before its start.
            volatile UCHAR* address = static_cast<volatile UCHAR*>(extension->Mapping) +
                                      static_cast<LONG>(InputWord(Irp, 0));
            ULONG width = InputWord(Irp, 1);
            ULONG value = InputWord(Irp, 2);
            bool write = stack->Parameters.DeviceIoControl.IoControlCode == KTEST_REGISTER_WRITE;
            if (width == 1) {
                write ? WRITE_REGISTER_UCHAR(address, static_cast<UCHAR>(value))
                      : void(value = READ_REGISTER_UCHAR(address));
            } else if (width == 2) {
                auto word = reinterpret_cast<volatile USHORT*>(address);
                write ? WRITE_REGISTER_USHORT(word, static_cast<USHORT>(value))
                      : void(value = READ_REGISTER_USHORT(word));
            } else {
                auto dword = reinterpret_cast<volatile ULONG*>(address);
                write ? WRITE_REGISTER_ULONG(dword, value)
                      : void(value = READ_REGISTER_ULONG(dword));
            }
            if (write || outputLength < 4) {
                return Complete(Irp, STATUS_SUCCESS, 0);
            }
            Output(Irp, &value, 4);
            return Complete(Irp, STATUS_SUCCESS, 4);
        }
        // The request succeeds whether or not the pool gave a block.
        case KTEST_ALLOCATE: {
            PVOID block = ExAllocatePool(PagedPool, 16);
            if (block != nullptr) {
                ExFreePool(block);
            }
            return Complete(Irp, STATUS_SUCCESS, 0);
        }
        // The status is returned as a constant, since the IRP may be gone after the first
        // completion.
        case KTEST_COMPLETE_TWICE:
            Irp->IoStatus.Status = STATUS_SUCCESS;
            Irp->IoStatus.Information = 0;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        // Without IoCompleteRequest the request stays outstanding, although the return value says
        // that it succeeded.
        case KTEST_NEVER_COMPLETE:
            Irp->IoStatus.Status = STATUS_SUCCESS;
            return STATUS_SUCCESS;
        // IoStatus says success while the dispatch routine returns failure.
        case KTEST_RETURN_OTHER_STATUS:
            Complete(Irp, STATUS_SUCCESS, 0);
            return STATUS_UNSUCCESSFUL;
        case KTEST_SLEEP: {
            LONG now = __atomic_add_fetch(&extension->Concurrent, 1, __ATOMIC_SEQ_CST);
            LONG most = __atomic_load_n(&extension->MostConcurrent, __ATOMIC_SEQ_CST);
            // Raises the maximum without a lock. A failed exchange reloads most: if now is 3 and
            // another thread has just stored 4, the test 3 > 4 ends the loop and the higher value
            // stays.
            while (now > most &&
                   !__atomic_compare_exchange_n(&extension->MostConcurrent, &most, now, false,
                                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            }
            usleep(InputWord(Irp, 0) * 1000);
            // Counted down before completion, so a caller that sends its next request after this
            // one returns is not counted twice.
            __atomic_sub_fetch(&extension->Concurrent, 1, __ATOMIC_SEQ_CST);
            return Complete(Irp, STATUS_SUCCESS, 0);
        }
        case KTEST_STATISTICS: {
            if (outputLength < sizeof(KtestStatistics)) {
                return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
            }
            KtestStatistics statistics;
            // The counters are loaded one by one, so while other requests run they need not belong
            // to the same moment.
            statistics.Creates = __atomic_load_n(&extension->Creates, __ATOMIC_SEQ_CST);
            statistics.Closes = __atomic_load_n(&extension->Closes, __ATOMIC_SEQ_CST);
            statistics.MostConcurrent =
                __atomic_load_n(&extension->MostConcurrent, __ATOMIC_SEQ_CST);
            statistics.SystemBufferIsNull = Irp->AssociatedIrp.SystemBuffer == nullptr;
            statistics.DriverObject = reinterpret_cast<uint64_t>(DeviceObject->DriverObject);
            statistics.DeviceObject = reinterpret_cast<uint64_t>(DeviceObject);
            statistics.Mapping = reinterpret_cast<uint64_t>(extension->Mapping);
            Output(Irp, &statistics, sizeof statistics);
            return Complete(Irp, STATUS_SUCCESS, sizeof statistics);
        }
        default:
            return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Serves all major functions, as DriverEntry puts it into the whole table. It relies on the device
// extension having been filled in there.
NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    TestExtension* extension = static_cast<TestExtension*>(DeviceObject->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
            // Counted before the refusal is decided. A refused open thus raises Creates, but no
            // close request follows it.
            __atomic_add_fetch(&extension->Creates, 1, __ATOMIC_SEQ_CST);
            return Complete(Irp,
                            (extension->Flags & KTEST_REFUSE_CREATE) ? STATUS_ACCESS_DENIED
                                                                     : STATUS_SUCCESS,
                            0);
        case IRP_MJ_CLOSE:
            __atomic_add_fetch(&extension->Closes, 1, __ATOMIC_SEQ_CST);
            return Complete(Irp, STATUS_SUCCESS, 0);
        case IRP_MJ_DEVICE_CONTROL:
            return DeviceControl(extension, DeviceObject, Irp);
        default:
            return Complete(Irp, STATUS_NOT_IMPLEMENTED, 0);
    }
}

// Undoes a successful start. By default the mapping goes before the claim, and KTEST_UNMAP_LAST
// swaps the two. KTEST_KEEP_AT_UNLOAD leaves mapping, claim and link in place, but the device is
// deleted even then.
VOID NTAPI Unload(PDRIVER_OBJECT DriverObject) {
    PDEVICE_OBJECT device = DriverObject->DeviceObject;
    TestExtension* extension = static_cast<TestExtension*>(device->DeviceExtension);
    bool release = !(extension->Flags & KTEST_KEEP_AT_UNLOAD);
    bool unmapLast = (extension->Flags & KTEST_UNMAP_LAST) != 0;
    if (extension->Mapping != nullptr && release && !unmapLast) {
        MmUnmapIoSpace(extension->Mapping, extension->MappingLength);
    }
    if (release) {
        // Runs even if nothing was claimed; the empty list then changes nothing.
        DropClaim(DriverObject);
    }
    if (extension->Mapping != nullptr && release && unmapLast) {
        MmUnmapIoSpace(extension->Mapping, extension->MappingLength);
    }
    if (extension->LinkName[0] != 0 && !(extension->Flags & KTEST_KEEP_AT_UNLOAD)) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, extension->LinkName);
        IoDeleteSymbolicLink(&link);
    }
    // Frees the extension too, including the LinkName that link points to, so nothing may use
    // either afterwards.
    IoDeleteDevice(device);
}

} // namespace

// A message table for the event viewer: two 8-bit messages.
struct MessageTable {
    ULONG NumberOfBlocks;
    ULONG LowId;
    ULONG HighId;
    // Counted from the start of the table: the four ULONGs before the first entry make 16.
    ULONG OffsetToEntries;
    // Covers the whole entry, with length, flags, text and padding: 2 + 2 + 16 = 20 here, and 2 +
    // 2 + 20 = 24 for the second. Changing the size of a text array means changing its length in
    // the initializer.
    USHORT FirstLength;
    // A flags value of 0 marks the text as 8-bit characters.
    USHORT FirstFlags;
    char FirstText[16];
    USHORT SecondLength;
    USHORT SecondFlags;
    char SecondText[20];
};

// No code refers to the table, so the used attribute is what makes the compiler keep it.
extern "C" __attribute__((used, section(".rsrc_msgtable"))) const MessageTable KtestMessages = {
    1, KTEST_EVENT_FIRST,    KTEST_EVENT_FIRST + 1, 16, 20, 0, "Port %2 busy.\r\n", 24,
    0, "%2 and %3 at %1\r\n"};

// Sets the driver up step by step. A failure before the device exists returns at once, after
// undoing what was already taken; later failures meet in the cleanup at the end.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    Config config;
    memset(&config, 0, sizeof config);
    NTSTATUS status = ReadConfig(RegistryPath, &config);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (config.Flags & KTEST_LEAK_POOL) {
        // The pointer is dropped on purpose, so that nothing can free the block.
        ExAllocatePool(PagedPool, 24);
    }
    if (config.Flags & (KTEST_LOG_AT_START | KTEST_LOG_NEVER_WRITTEN | KTEST_LOG_WRITTEN_TWICE)) {
        LogEntry(DriverObject, config.Flags);
    }

    // The memory range, when there is one.
    PVOID mapping = nullptr;
    if (config.MemoryLength != 0) {
        PHYSICAL_ADDRESS bus;
        // MmMapIoSpace takes a physical address, so the bus address is translated first. The claim
        // below uses the untranslated one from the key.
        bus.QuadPart = config.MemoryBase;
        PHYSICAL_ADDRESS translated;
        // Zero asks for memory space rather than I/O ports.
        ULONG space = 0;
        if (!HalTranslateBusAddress(static_cast<INTERFACE_TYPE>(config.MemoryBus), 0, bus, &space,
                                    &translated)) {
            return STATUS_NO_SUCH_DEVICE;
        }
        mapping = MmMapIoSpace(translated, config.MemoryLength,
                               static_cast<MEMORY_CACHING_TYPE>(config.MemoryCaching));
        if (mapping == nullptr) {
            return STATUS_NONE_MAPPED;
        }
    }

    // The port range (or the memory range).
    bool claims = config.PortLength != 0 || (config.Flags & KTEST_CLAIM_MEMORY);
    if (claims) {
        CM_RESOURCE_LIST list;
        FillClaim(&list, config);
        BOOLEAN conflict = FALSE;
        status = IoReportResourceUsage(nullptr, DriverObject, &list, sizeof list, nullptr, nullptr,
                                       0, FALSE, &conflict);
        // A conflict can be reported together with a success status, so it is turned into a
        // failure here.
        if (NT_SUCCESS(status) && conflict) {
            status = STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        if (!NT_SUCCESS(status)) {
            if (mapping != nullptr) {
                MmUnmapIoSpace(mapping, config.MemoryLength);
            }
            return status;
        }
    }

    // IRP_MJ_MAXIMUM_FUNCTION is itself a valid index, hence the <=.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major) {
        DriverObject->MajorFunction[major] = Dispatch;
    }
    // Without an unload routine the system will not unload the driver.
    if (!(config.Flags & KTEST_NO_UNLOAD)) {
        DriverObject->DriverUnload = Unload;
    }

    UNICODE_STRING deviceName;
    // The string only points at the name, so config has to outlive the uses of deviceName, the
    // last being the symbolic link.
    RtlInitUnicodeString(&deviceName,
                         config.DeviceName[0] ? config.DeviceName : L"\\Device\\Ktest0");
    PDEVICE_OBJECT device = nullptr;
    // The I/O manager hands out the extension zeroed, so the counters start at 0 and LinkName
    // starts empty.
    status = IoCreateDevice(DriverObject, sizeof(TestExtension), &deviceName, FILE_DEVICE_UNKNOWN,
                            0, (config.Flags & KTEST_EXCLUSIVE) ? TRUE : FALSE, &device);
    if (NT_SUCCESS(status)) {
        TestExtension* extension = static_cast<TestExtension*>(device->DeviceExtension);
        extension->Flags = config.Flags;
        extension->Mapping = mapping;
        extension->MappingLength = config.MemoryLength;
        if (!(config.Flags & KTEST_NO_LINK)) {
            PCWSTR link = config.LinkName[0] ? config.LinkName : L"\\DosDevices\\Ktest";
            // Copies at most 63 characters; the last element keeps its 0 and terminates the name.
            for (int i = 0; i < 63 && link[i] != 0; ++i) {
                extension->LinkName[i] = link[i];
            }
            UNICODE_STRING linkName;
            RtlInitUnicodeString(&linkName, extension->LinkName);
            status = IoCreateSymbolicLink(&linkName, &deviceName);
            if (!NT_SUCCESS(status)) {
                // The device is removed here because the common cleanup below covers just the
                // claim and the mapping.
                IoDeleteDevice(device);
            }
        }
    }
    if (NT_SUCCESS(status) && config.StartStatus != 0) {
        // Fail on purpose, with or without cleaning up first.
        status = static_cast<NTSTATUS>(config.StartStatus);
        // Returns the failure with device, link, claim and mapping all left in place.
        if (config.Flags & KTEST_KEEP_AT_UNLOAD) {
            return status;
        }
        if (!(config.Flags & KTEST_NO_LINK)) {
            TestExtension* extension = static_cast<TestExtension*>(device->DeviceExtension);
            UNICODE_STRING linkName;
            // The name is read from the extension, so the link has to go before the device.
            RtlInitUnicodeString(&linkName, extension->LinkName);
            IoDeleteSymbolicLink(&linkName);
        }
        IoDeleteDevice(device);
    }
    // Reached when the device or link could not be created or StartStatus asked for a failure. The
    // extension may be gone by now, so the local mapping and claims say what is left to release.
    if (!NT_SUCCESS(status)) {
        if (claims) {
            DropClaim(DriverObject);
        }
        if (mapping != nullptr) {
            MmUnmapIoSpace(mapping, config.MemoryLength);
        }
    }
    return status;
}
