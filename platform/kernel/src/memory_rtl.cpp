// The copy routines that the kernel exports to drivers, as NT's kernel
// exports them: memcpy, memmove and memset, which drivers call by the Rtl
// names of <ntddk.h> and the compiler calls by itself, and RtlMoveMemory,
// RtlFillMemory and RtlZeroMemory as routines of their own. A driver then
// needs nothing but the kernel and the HAL.
//
// Their version (ntoskrnl.map) keeps them to what links against the
// kernel: a library that wants the C library's routines gets those. Each
// hands the work to the C library's own routine under its checking name,
// which no one else defines; this file is compiled without builtins, so
// that the compiler does not turn that call back into memcpy.
#include <ntddk.h>

#include <cstddef>

// The C library's routines, with a destination size they never exceed.
extern "C" void* __memcpy_chk(void* destination, const void* source, size_t length,
                              size_t room) noexcept;
extern "C" void* __memmove_chk(void* destination, const void* source, size_t length,
                               size_t room) noexcept;
extern "C" void* __memset_chk(void* destination, int fill, size_t length, size_t room) noexcept;

namespace {

// The callers' buffers are theirs to size, as on NT.
constexpr size_t kUnbounded = static_cast<size_t>(-1);

} // namespace

extern "C" void* memcpy(void* destination, const void* source, size_t length) noexcept {
    return __memcpy_chk(destination, source, length, kUnbounded);
}

extern "C" void* memmove(void* destination, const void* source, size_t length) noexcept {
    return __memmove_chk(destination, source, length, kUnbounded);
}

extern "C" void* memset(void* destination, int fill, size_t length) noexcept {
    return __memset_chk(destination, fill, length, kUnbounded);
}

#undef RtlMoveMemory
#undef RtlFillMemory
#undef RtlZeroMemory

NTKERNELAPI VOID NTAPI RtlMoveMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
    memmove(Destination, Source, Length);
}

NTKERNELAPI VOID NTAPI RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill) {
    memset(Destination, Fill, Length);
}

NTKERNELAPI VOID NTAPI RtlZeroMemory(PVOID Destination, SIZE_T Length) {
    memset(Destination, 0, Length);
}
