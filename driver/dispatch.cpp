/*
 * Zellmark driver: the request path. Create and close succeed; device control
 * reads or writes one port of the claimed range, or answers the version.
 * Every request is finished here, on the caller's thread, with one hardware
 * access at most and without allocating or waiting.
 */
#include "driver.h"

/* What a device-control code asks for. */
enum PortOperation {
    OperationUnknown,
    OperationRead,
    OperationWrite,
    OperationVersion,
};

/* The whole code selects the operation and its width; a code that differs in any bit is unknown. */
static PortOperation DecodeControlCode(ULONG IoControlCode, PULONG Width) {
    switch (IoControlCode) {
        case IOCTL_READ_BYTE:
            *Width = 1;
            return OperationRead;
        case IOCTL_READ_WORD:
            *Width = 2;
            return OperationRead;
        case IOCTL_READ_DWORD:
            *Width = 4;
            return OperationRead;
        case IOCTL_WRITE_BYTE:
            *Width = 1;
            return OperationWrite;
        case IOCTL_WRITE_WORD:
            *Width = 2;
            return OperationWrite;
        case IOCTL_WRITE_DWORD:
            *Width = 4;
            return OperationWrite;
        case IOCTL_GET_VERSION:
            *Width = 0;
            return OperationVersion;
        default:
            *Width = 0;
            return OperationUnknown;
    }
}

/* One past the highest port address: port addresses are 32-bit numbers. */
#define PORT_ADDRESS_SPACE_END 0x100000000ULL

/*
 * Whether all Width bytes from Port lie inside the range. The sums are taken
 * in 64 bits, so an access that would run past 0xFFFFFFFF is refused rather
 * than wrapped around to the bottom of the address space; a configured range
 * that reaches beyond 32 bits ends at the top of the port addresses.
 */
static BOOLEAN IsAccessInsideRange(const PortRangeExtension* Range, ULONG Port, ULONG Width) {
    ULONGLONG AccessEnd;
    ULONGLONG RangeEnd;

    if (Port < Range->BusBase) {
        return FALSE;
    }

    /* Both ends are one past the last byte, so a range of length 0 admits nothing. */
    AccessEnd = (ULONGLONG)Port + Width;
    RangeEnd = (ULONGLONG)Range->BusBase + Range->Length;
    if (RangeEnd > PORT_ADDRESS_SPACE_END) {
        RangeEnd = PORT_ADDRESS_SPACE_END;
    }
    return AccessEnd <= RangeEnd;
}

static UCHAR ReadOneByte(const PortRangeExtension* Range, ULONG_PTR Address) {
    if (Range->MemoryMapped) {
        return READ_REGISTER_UCHAR((PUCHAR)Address);
    }
    return READ_PORT_UCHAR((PUCHAR)Address);
}

static USHORT ReadOneWord(const PortRangeExtension* Range, ULONG_PTR Address) {
    if (Range->MemoryMapped) {
        return READ_REGISTER_USHORT((PUSHORT)Address);
    }
    return READ_PORT_USHORT((PUSHORT)Address);
}

static ULONG ReadOneDword(const PortRangeExtension* Range, ULONG_PTR Address) {
    if (Range->MemoryMapped) {
        return READ_REGISTER_ULONG((PULONG)Address);
    }
    return READ_PORT_ULONG((PULONG)Address);
}

static VOID WriteOneByte(const PortRangeExtension* Range, ULONG_PTR Address, UCHAR Value) {
    if (Range->MemoryMapped) {
        WRITE_REGISTER_UCHAR((PUCHAR)Address, Value);
    } else {
        WRITE_PORT_UCHAR((PUCHAR)Address, Value);
    }
}

static VOID WriteOneWord(const PortRangeExtension* Range, ULONG_PTR Address, USHORT Value) {
    if (Range->MemoryMapped) {
        WRITE_REGISTER_USHORT((PUSHORT)Address, Value);
    } else {
        WRITE_PORT_USHORT((PUSHORT)Address, Value);
    }
}

static VOID WriteOneDword(const PortRangeExtension* Range, ULONG_PTR Address, ULONG Value) {
    if (Range->MemoryMapped) {
        WRITE_REGISTER_ULONG((PULONG)Address, Value);
    } else {
        WRITE_PORT_ULONG((PULONG)Address, Value);
    }
}

/* One read of Width bytes; the value goes to offset 0 of the system buffer. */
static VOID ReadPort(const PortRangeExtension* Range, ULONG_PTR Address, ULONG Width,
                     PUCHAR Buffer) {
    UCHAR ByteValue;
    USHORT WordValue;
    ULONG DwordValue;

    switch (Width) {
        case 1:
            ByteValue = ReadOneByte(Range, Address);
            RtlCopyMemory(Buffer, &ByteValue, sizeof(ByteValue));
            break;
        case 2:
            WordValue = ReadOneWord(Range, Address);
            RtlCopyMemory(Buffer, &WordValue, sizeof(WordValue));
            break;
        default:
            DwordValue = ReadOneDword(Range, Address);
            RtlCopyMemory(Buffer, &DwordValue, sizeof(DwordValue));
            break;
    }
}

/* One write of Width bytes, taken from offset 4 of the system buffer. */
static VOID WritePort(const PortRangeExtension* Range, ULONG_PTR Address, ULONG Width,
                      const UCHAR* Buffer) {
    UCHAR ByteValue;
    USHORT WordValue;
    ULONG DwordValue;

    switch (Width) {
        case 1:
            RtlCopyMemory(&ByteValue, Buffer + sizeof(ULONG), sizeof(ByteValue));
            WriteOneByte(Range, Address, ByteValue);
            break;
        case 2:
            RtlCopyMemory(&WordValue, Buffer + sizeof(ULONG), sizeof(WordValue));
            WriteOneWord(Range, Address, WordValue);
            break;
        default:
            RtlCopyMemory(&DwordValue, Buffer + sizeof(ULONG), sizeof(DwordValue));
            WriteOneDword(Range, Address, DwordValue);
            break;
    }
}

/*
 * A read or write of Width bytes. The checks run in a fixed order and the
 * first that fails decides the status; the hardware is touched only when all
 * of them pass.
 */
static NTSTATUS HandlePortRequest(const PortRangeExtension* Range, PIRP Irp,
                                  PIO_STACK_LOCATION Stack, BOOLEAN IsWrite, ULONG Width) {
    ULONG InputLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG OutputLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR Buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    ULONG Port;
    ULONG_PTR Address;

    /* 1. The port address must be there before it can be looked at. */
    if (InputLength < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(&Port, Buffer, sizeof(Port));

    /* 2. and 3. Every byte of the access inside the range. */
    if (!IsAccessInsideRange(Range, Port, Width)) {
        return STATUS_ACCESS_VIOLATION;
    }

    /* 4. Words and dwords at an even access address; only bit 0 counts. */
    Address = Range->AccessBase + (ULONG_PTR)(Port - Range->BusBase);
    if (Width > 1 && (Address & 1) != 0) {
        return STATUS_DATATYPE_MISALIGNMENT;
    }

    /* 5. Room for the value: behind the port address, or in the output. */
    if (IsWrite) {
        if (InputLength < sizeof(ULONG) + Width) {
            return STATUS_BUFFER_TOO_SMALL;
        }
    } else {
        if (OutputLength < Width) {
            return STATUS_BUFFER_TOO_SMALL;
        }
    }

    /* 6. Exactly one access. */
    if (IsWrite) {
        WritePort(Range, Address, Width, Buffer);
    } else {
        ReadPort(Range, Address, Width, Buffer);
        Irp->IoStatus.Information = Width;
    }
    return STATUS_SUCCESS;
}

/* The version query: no input, four bytes of output. */
static NTSTATUS HandleVersionRequest(PIRP Irp, PIO_STACK_LOCATION Stack) {
    ULONG Version = ZELLMARK_VERSION;

    if (Stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &Version, sizeof(Version));
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

static NTSTATUS HandleDeviceControl(const PortRangeExtension* Range, PIRP Irp,
                                    PIO_STACK_LOCATION Stack) {
    ULONG Width;

    switch (DecodeControlCode(Stack->Parameters.DeviceIoControl.IoControlCode, &Width)) {
        case OperationRead:
            return HandlePortRequest(Range, Irp, Stack, FALSE, Width);
        case OperationWrite:
            return HandlePortRequest(Range, Irp, Stack, TRUE, Width);
        case OperationVersion:
            return HandleVersionRequest(Irp, Stack);
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

/*
 * The driver's only dispatch routine, registered for create, close and
 * device control. It completes every request before it returns and returns
 * the status it stored; nothing is ever left pending.
 */
NTSTATUS NTAPI DispatchRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    const PortRangeExtension* Range = (const PortRangeExtension*)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION Stack;
    NTSTATUS Status;

    Irp->IoStatus.Information = 0;

    Stack = IoGetCurrentIrpStackLocation(Irp);
    switch (Stack->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
            Status = STATUS_SUCCESS;
            break;
        case IRP_MJ_DEVICE_CONTROL:
            Status = HandleDeviceControl(Range, Irp, Stack);
            break;
        default:
            Status = STATUS_NOT_IMPLEMENTED;
            break;
    }

    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}
