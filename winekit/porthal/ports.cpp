// The port instructions. Each access is one in or out instruction of its
// width on the real port, made only after claims.cpp has found it inside a
// range granted to the calling driver.
//
// Without the I/O privilege an in or out at ring 3 raises a general
// protection fault, which Wine reports as a privileged instruction (or an
// access violation). A vectored handler, first in the process's chain,
// catches such a fault on the HAL's own instructions and steps over it, so
// that a missing privilege is a refused access, never a crashed driver host.
//
// Whether the privilege is there is found without touching a port: the
// probe is an outsb whose source byte lies on a page without access. The
// processor checks the I/O permission before it reads the source, so a
// process without the privilege faults on the port (general protection),
// and one with it on the page (page fault), before anything is written.
#include "porthal.h"

// The instructions, one small routine each (cdecl: the port, then the
// value, on the stack). PortIoFirst and PortIoEnd bound them for the
// handler; every instruction that can fault there is one or two bytes long
// (an operand-size prefix for the word accesses).
extern "C" ULONG PortIn8(ULONG port);
extern "C" ULONG PortIn16(ULONG port);
extern "C" ULONG PortIn32(ULONG port);
extern "C" void PortOut8(ULONG port, ULONG value);
extern "C" void PortOut16(ULONG port, ULONG value);
extern "C" void PortOut32(ULONG port, ULONG value);
extern "C" void PortProbe(ULONG port, const void* source);
extern "C" const char PortIoFirst[];
extern "C" const char PortIoEnd[];

asm(".text\n"
    ".globl _PortIoFirst\n"
    "_PortIoFirst:\n"
    ".globl _PortIn8\n"
    "_PortIn8:\n"
    "    movl 4(%esp), %edx\n"
    "    xorl %eax, %eax\n"
    "    inb %dx, %al\n"
    "    ret\n"
    ".globl _PortIn16\n"
    "_PortIn16:\n"
    "    movl 4(%esp), %edx\n"
    "    xorl %eax, %eax\n"
    "    inw %dx, %ax\n"
    "    ret\n"
    ".globl _PortIn32\n"
    "_PortIn32:\n"
    "    movl 4(%esp), %edx\n"
    "    inl %dx, %eax\n"
    "    ret\n"
    ".globl _PortOut8\n"
    "_PortOut8:\n"
    "    movl 4(%esp), %edx\n"
    "    movl 8(%esp), %eax\n"
    "    outb %al, %dx\n"
    "    ret\n"
    ".globl _PortOut16\n"
    "_PortOut16:\n"
    "    movl 4(%esp), %edx\n"
    "    movl 8(%esp), %eax\n"
    "    outw %ax, %dx\n"
    "    ret\n"
    ".globl _PortOut32\n"
    "_PortOut32:\n"
    "    movl 4(%esp), %edx\n"
    "    movl 8(%esp), %eax\n"
    "    outl %eax, %dx\n"
    "    ret\n"
    ".globl _PortProbe\n"
    "_PortProbe:\n"
    "    pushl %esi\n"
    "    movl 8(%esp), %edx\n"
    "    movl 12(%esp), %esi\n"
    "    outsb\n"
    "    popl %esi\n"
    "    ret\n"
    ".globl _PortIoEnd\n"
    "_PortIoEnd:\n");

namespace porthal {

namespace {

enum class Fault : LONG { None, Privilege, Page };

// What the handler saw on the HAL's instructions; each thread's accesses are
// serialised by the caller's lock.
volatile LONG lastFault = static_cast<LONG>(Fault::None);
void* noAccessPage = nullptr;

bool OnPortInstruction(const void* address) {
    const char* at = static_cast<const char*>(address);
    return at >= PortIoFirst && at < PortIoEnd;
}

LONG CALLBACK CatchPortFault(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    CONTEXT* context = exception->ContextRecord;
    if (!OnPortInstruction(record->ExceptionAddress)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    Fault fault = Fault::None;
    if (record->ExceptionCode == EXCEPTION_PRIV_INSTRUCTION) {
        fault = Fault::Privilege;
    } else if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
        // The probe's page fault names the page; a protection fault on the
        // port names no address of ours.
        const bool onPage =
            record->NumberParameters >= 2 && noAccessPage != nullptr &&
            record->ExceptionInformation[1] == reinterpret_cast<ULONG_PTR>(noAccessPage);
        fault = onPage ? Fault::Page : Fault::Privilege;
    } else {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    InterlockedExchange(&lastFault, static_cast<LONG>(fault));
    const UCHAR* instruction = static_cast<const UCHAR*>(record->ExceptionAddress);
    context->Eip += instruction[0] == 0x66 ? 2 : 1;
    context->Eax = 0xFFFFFFFFu;
    return EXCEPTION_CONTINUE_EXECUTION;
}

CRITICAL_SECTION guard;
bool guardReady = false;
// Refusals are logged up to this many per process, so that a driver that
// loops over a wrong port cannot fill the disk.
constexpr ULONG kLoggedRefusals = 32;
ULONG refusals = 0;

void EnsureGuard() {
    if (!guardReady) {
        InitializeCriticalSection(&guard);
        guardReady = true;
    }
}

void AppendAccess(Text& line, const void* caller, bool write, ULONG port, int width, ULONG value) {
    AppendImageName(line, halbase::ImageOf(caller));
    line.Append(write ? ": write " : ": read ");
    line.AppendDecimal(static_cast<ULONG>(width));
    line.Append(" at port 0x");
    line.AppendHex(port, 4);
    if (write) {
        line.Append(" <- 0x");
        line.AppendHex(value, width * 2);
    }
}

void Refuse(const void* caller, bool write, ULONG port, int width, ULONG value,
            const char* reason) {
    if (refusals >= kLoggedRefusals) {
        return;
    }
    ++refusals;
    Text line;
    AppendAccess(line, caller, write, port, width, value);
    line.Append(" refused: ");
    line.Append(reason);
    Complain(line.c_str());
    if (refusals == kLoggedRefusals) {
        Complain("further refused port accesses of this driver host are not logged");
    }
}

ULONG WidthMask(int width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1u;
}

} // namespace

void SetUpPorts() {
    EnsureGuard();
    noAccessPage = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    AddVectoredExceptionHandler(1, CatchPortFault);
}

bool HasIoPrivilege(ULONG port) {
    if (noAccessPage == nullptr) {
        return false;
    }
    EnsureGuard();
    EnterCriticalSection(&guard);
    InterlockedExchange(&lastFault, static_cast<LONG>(Fault::None));
    PortProbe(port, noAccessPage);
    const bool privileged = lastFault == static_cast<LONG>(Fault::Page);
    LeaveCriticalSection(&guard);
    return privileged;
}

ULONG ReadPort(const void* caller, ULONG port, int width) {
    if (!AccessGranted(caller, port, width)) {
        EnterCriticalSection(&guard);
        Refuse(caller, false, port, width, 0, "outside the ports granted to the driver");
        LeaveCriticalSection(&guard);
        return WidthMask(width);
    }
    EnterCriticalSection(&guard);
    InterlockedExchange(&lastFault, static_cast<LONG>(Fault::None));
    ULONG value = width == 1 ? PortIn8(port) : width == 2 ? PortIn16(port) : PortIn32(port);
    if (lastFault != static_cast<LONG>(Fault::None)) {
        Refuse(caller, false, port, width, 0, "the process has no I/O privilege");
        value = 0xFFFFFFFFu;
    }
    LeaveCriticalSection(&guard);
    return value & WidthMask(width);
}

void WritePort(const void* caller, ULONG port, int width, ULONG value) {
    value &= WidthMask(width);
    if (!AccessGranted(caller, port, width)) {
        EnterCriticalSection(&guard);
        Refuse(caller, true, port, width, value, "outside the ports granted to the driver");
        LeaveCriticalSection(&guard);
        return;
    }
    EnterCriticalSection(&guard);
    InterlockedExchange(&lastFault, static_cast<LONG>(Fault::None));
    if (width == 1) {
        PortOut8(port, value);
    } else if (width == 2) {
        PortOut16(port, value);
    } else {
        PortOut32(port, value);
    }
    if (lastFault != static_cast<LONG>(Fault::None)) {
        Refuse(caller, true, port, width, value, "the process has no I/O privilege");
    }
    LeaveCriticalSection(&guard);
}

} // namespace porthal
