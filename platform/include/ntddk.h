/*
 * The host kernel's interface for drivers: the NT types, objects and routines
 * that a driver of this machine calls, by their NT names. Implemented by the
 * host kernel (libntoskrnl) and HAL (libhal) of the simulated machine.
 *
 * Width rules follow x86 NT: ULONG and LONG are 32 bits, WCHAR is 16 bits
 * (everything that includes this header is compiled with -fshort-wchar, so
 * that L"..." literals are UTF-16 as on NT), pointers are the host's.
 */
#ifndef NTSIM_NTDDK_H
#define NTSIM_NTDDK_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if !defined(__cplusplus)
#error "the host kernel interface is C++ only"
#endif

/* UNICODE_STRING counts bytes of 16-bit units; with the 4-byte wchar_t common on other hosts,
   literals and lengths would no longer fit together. */
static_assert(sizeof(wchar_t) == 2, "compile kernel-mode code with -fshort-wchar");

#define NTAPI
/* These prefixes give C linkage, so a driver's calls are linked by the plain NT names, without C++
   name mangling. */
#define NTKERNELAPI extern "C"
#define NTHALAPI extern "C"
#define NTSYSAPI extern "C"
#define IN
#define OUT
#define OPTIONAL

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef int8_t CCHAR;
typedef uint8_t UCHAR;
typedef uint8_t* PUCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t* PUSHORT;
/* Fixed-width types are used because the host's own long may have 64 bits, which would change the
   layout of the structures below. */
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t* PULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR;
typedef size_t SIZE_T;
/* A byte and not a C++ bool: values other than 0 and 1 are possible, so test for nonzero instead
   of comparing with TRUE. */
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef wchar_t WCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef const char* PCSZ;
typedef int32_t NTSTATUS;
typedef ULONG DEVICE_TYPE;

#define TRUE 1
#define FALSE 0

/* Tests the sign bit. Errors (0xC...) and warnings (0x8...) are both negative and fail, so
   STATUS_DATATYPE_MISALIGNMENT is no success either. */
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

/* Statuses that occur on this machine. */
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_DATATYPE_MISALIGNMENT ((NTSTATUS)0x80000002L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_NONE_MAPPED ((NTSTATUS)0xC0000073L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#define STATUS_CONFLICTING_ADDRESSES ((NTSTATUS)0xC0000018L)

/* 64-bit values as NT passes them. */
typedef union _LARGE_INTEGER {
    /* The halves overlay QuadPart with the low one first, which fits a little-endian host: LowPart
       0x120 with HighPart 0 reads as QuadPart 0x120. Set both halves, or QuadPart keeps stale
       bits. */
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    /* The same two halves without a name, so that x.LowPart works as well as x.u.LowPart. */
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

/* Being the same type, physical addresses can go through the LARGE_INTEGER helpers below. */
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

/* Subtracts as unsigned, where wrapping is defined, while a signed overflow would not be. 5 minus
   7 still gives -2 after the cast back. */
inline LARGE_INTEGER RtlLargeIntegerSubtract(LARGE_INTEGER Minuend, LARGE_INTEGER Subtrahend) {
    LARGE_INTEGER Difference;
    Difference.QuadPart = (LONGLONG)((ULONGLONG)Minuend.QuadPart - (ULONGLONG)Subtrahend.QuadPart);
    return Difference;
}

/* Extends with zeros, not with the sign: 0xFFFFFFFF becomes 4294967295 and HighPart is 0. */
inline LARGE_INTEGER RtlConvertUlongToLargeInteger(ULONG UnsignedInteger) {
    LARGE_INTEGER Result;
    Result.QuadPart = (LONGLONG)UnsignedInteger;
    return Result;
}

/* Counted UTF-16 strings. Length and MaximumLength are in bytes. */
typedef struct _UNICODE_STRING {
    /* Leaves out any terminator: a text of 3 characters has Length 6 and takes 8 bytes if a zero
       follows. Code must not count on that zero. */
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

/* Points Buffer at the source and copies nothing, so the source must live as long as the string is
   used. */
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
/* Never enlarges the buffer: if the result would exceed MaximumLength, it returns
   STATUS_BUFFER_TOO_SMALL and leaves the destination as it was. */
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);

/*
 * Memory. The kernel exports the C library's copy routines (memcpy,
 * memmove, memset, declared by <string.h>), which the compiler also calls
 * by itself, and the Rtl routines by their names; the Rtl names are the
 * C routines, as the DDK defines them.
 */
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
/* The one to use when source and destination may overlap; RtlCopyMemory, being memcpy, does not
   allow that. */
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
/* The length comes before the fill byte here, the reverse of memset; the macro swaps them. */
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))

/* Pool. */
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1 } POOL_TYPE;

/* Returns null when the pool is exhausted, and the memory comes uninitialised. Each block goes
   back through ExFreePool. */
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);

/* Objects of the I/O manager. */
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_CLEANUP 0x12
/* The highest index, not the count: tables by major function need 0x1b + 1 = 28 entries. */
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IO_NO_INCREMENT 0

#define FILE_DEVICE_UNKNOWN 0x00000022

/* Declared ahead because the routine types below name these structures, and the structures in turn
   hold pointers to those routines. */
struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;

/* A function type, not a pointer: a driver can declare its routine with it and have the compiler
   check the signature. The pointer type is derived from it on the next line. */
typedef NTSTATUS NTAPI DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID NTAPI DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS NTAPI DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject,
                                         PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;

typedef struct _DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    /* Links the devices of one driver; the chain starts at DeviceObject in the driver object. */
    struct _DEVICE_OBJECT* NextDevice;
    ULONG Flags;
    ULONG Characteristics;
    /* The driver's own per-device data, of the size given to IoCreateDevice. It goes away with the
       device, so nothing may use it after IoDeleteDevice. */
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    CCHAR StackSize;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PDRIVER_INITIALIZE DriverInit;
    /* Set by the driver's initialisation routine; a driver that leaves it null cannot be unloaded. */
    PDRIVER_UNLOAD DriverUnload;
    /* Indexed by the IRP_MJ_ codes, so device-control requests go to entry 14. The driver fills in
       its entries while it initialises. */
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    /* For a buffered request this is the number of bytes copied back to the caller, so it must be
       0 when there is no output and must not exceed OutputBufferLength. */
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    /* The views share storage; MajorFunction tells which one is valid. */
    union {
        struct {
            ULONG OutputBufferLength;
            /* The length the caller gave. It has to be checked before the input is read from
               SystemBuffer. */
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PVOID FileObject;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
    SHORT Type;
    USHORT Size;
    ULONG Flags;
    union {
        /* Buffered requests use this one buffer for input and output, so the input must be read
           before the first output byte is written over it. */
        PVOID SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    CCHAR StackCount;
    CCHAR CurrentLocation;
    BOOLEAN PendingReturned;
    BOOLEAN Cancel;
    PVOID UserBuffer;
    union {
        struct {
            PIO_STACK_LOCATION CurrentStackLocation;
        } Overlay;
    } Tail;
} IRP, *PIRP;

/* The pointer leads into the request and is valid only until the request is completed. */
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}

/* On success the new device is returned through the last parameter. If a later step of the
   initialisation fails, the driver has to delete it again. */
NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PDEVICE_OBJECT* DeviceObject);
NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                                PUNICODE_STRING DeviceName);
/* A link is separate from the device it names; deleting the device does not remove it, so
   unloading needs both calls. */
NTKERNELAPI NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
/* IoStatus must be filled in before this call. Afterwards the request no longer belongs to the
   driver, so a status to be returned has to be kept in a local variable. */
NTKERNELAPI VOID NTAPI IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);

/* Hardware resources. */
typedef enum _INTERFACE_TYPE {
    /* The numbers are part of the interface. The reference list in fuzz/zelsetup_cmdline.cpp
       counts in the same order from Internal on, with Isa 1 and PCIBus 5. */
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
    VMEBus = 6,
    NuBus = 7,
    PCMCIABus = 8,
    CBus = 9,
    MPIBus = 10,
    MPSABus = 11,
    /* Evaluates to 12, one past the last bus type, and serves as an upper bound. */
    MaximumInterfaceType
} INTERFACE_TYPE;

#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4

#define CmResourceShareUndetermined 0
#define CmResourceShareDeviceExclusive 1
#define CmResourceShareDriverExclusive 2
#define CmResourceShareShared 3

#define CM_RESOURCE_PORT_MEMORY 0x0000
#define CM_RESOURCE_PORT_IO 0x0001

#pragma pack(push, 4)
/* With 4-byte packing the union starts at offset 4 and the whole takes 16 bytes. With natural
   alignment the 64-bit Start would move to offset 8 and the size would grow to 24. */
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Data[3];
        } DevicePrivate;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    /* The first of Count entries that follow each other in memory. A list with one full descriptor
       and two of these takes 36 + 16 = 52 bytes. */
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR, *PCM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST, *PCM_RESOURCE_LIST;
#pragma pack(pop)

static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == 16, "NT layout");
/* 4 bytes for Count, 8 for bus type and number, 8 for the partial list's header and 16 for one
   descriptor. */
static_assert(sizeof(CM_RESOURCE_LIST) == 36, "NT layout");

/* The list sizes are in bytes. A conflict is reported through ConflictDetected, so the caller has
   to look at it besides the status. */
NTKERNELAPI NTSTATUS NTAPI IoReportResourceUsage(
    PUNICODE_STRING DriverClassName, PDRIVER_OBJECT DriverObject, PCM_RESOURCE_LIST DriverList,
    ULONG DriverListSize, PDEVICE_OBJECT DeviceObject, PCM_RESOURCE_LIST DeviceList,
    ULONG DeviceListSize, BOOLEAN OverrideConflict, PBOOLEAN ConflictDetected);

/* Bus translation, mapping and hardware access: the HAL. */
typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1 } MEMORY_CACHING_TYPE;

/* AddressSpace goes both ways: 1 for I/O space or 0 for memory on entry, and on return the space
   of the translated address. That answer decides between the port routines and a mapping with the
   register routines. */
NTHALAPI BOOLEAN NTAPI HalTranslateBusAddress(INTERFACE_TYPE InterfaceType, ULONG BusNumber,
                                              PHYSICAL_ADDRESS BusAddress, PULONG AddressSpace,
                                              PPHYSICAL_ADDRESS TranslatedAddress);
/* Returns null on failure. The mapping is undone by MmUnmapIoSpace with the same address and size. */
NTKERNELAPI PVOID NTAPI MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                                     MEMORY_CACHING_TYPE CacheType);
NTKERNELAPI VOID NTAPI MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

/* Port is a port address in the form of a pointer and must not be dereferenced; the pointer type
   only states the width of the access. */
NTHALAPI UCHAR NTAPI READ_PORT_UCHAR(PUCHAR Port);
NTHALAPI USHORT NTAPI READ_PORT_USHORT(PUSHORT Port);
NTHALAPI ULONG NTAPI READ_PORT_ULONG(PULONG Port);
NTHALAPI VOID NTAPI WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
NTHALAPI VOID NTAPI WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
NTHALAPI VOID NTAPI WRITE_PORT_ULONG(PULONG Port, ULONG Value);

/* Unlike the port routines, these take a virtual address, as MmMapIoSpace returns it. */
NTKERNELAPI UCHAR NTAPI READ_REGISTER_UCHAR(volatile UCHAR* Register);
NTKERNELAPI USHORT NTAPI READ_REGISTER_USHORT(volatile USHORT* Register);
NTKERNELAPI ULONG NTAPI READ_REGISTER_ULONG(volatile ULONG* Register);
NTKERNELAPI VOID NTAPI WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value);
NTKERNELAPI VOID NTAPI WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value);
NTKERNELAPI VOID NTAPI WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);

/* Registry queries. */
#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
/* Makes a missing value an error instead of letting the query go on without it. */
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
/* Stores the value straight into the memory at EntryContext without calling QueryRoutine, so that
   memory must fit the type of the value. */
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

typedef NTSTATUS NTAPI RTL_QUERY_REGISTRY_ROUTINE(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                  ULONG ValueLength, PVOID Context,
                                                  PVOID EntryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE* PRTL_QUERY_REGISTRY_ROUTINE;

/* One query per entry. The table ends at an entry whose QueryRoutine and Name are both null, so it
   needs one zeroed entry more than it has queries. */
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    /* REG_NONE means that there is no default; otherwise DefaultData stands in for a missing
       value. */
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

NTSYSAPI NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                               PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                               PVOID Environment);

/* The error log. */
typedef struct _IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    /* Counted in bytes from the start of the packet. The strings are zero-terminated UTF-16 and
       lie behind the dump data. */
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;

/* The size of 48 includes padding after the one DumpData element. The variable part starts at 40,
   so entry sizes are reckoned from this offset and not from sizeof. */
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40, "NT layout");
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48, "NT layout");

/* Fits the one-byte EntrySize below, and leaves 240 - 40 = 200 bytes for dump data and strings. */
#define ERROR_LOG_MAXIMUM_SIZE 240

/* May return null, in which case the driver has to go on without a log entry. */
NTKERNELAPI PVOID NTAPI IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
/* Takes the entry over: the driver neither frees it nor touches it afterwards. */
NTKERNELAPI VOID NTAPI IoWriteErrorLogEntry(PVOID ElEntry);

#endif
