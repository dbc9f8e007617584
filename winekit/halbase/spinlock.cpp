// The two spin-lock routines that Wine's ntoskrnl.exe takes from hal.dll.
// The driver host runs at ring 3 with one IRQL: a spin lock is a flag taken
// with an interlocked exchange, and the processor is given up while another
// thread holds it.
#include "halbase.h"

extern "C" {

void WINAPI KeAcquireSpinLock(LONG* lock, UCHAR* oldIrql) {
    while (InterlockedExchange(lock, 1) != 0) {
        Sleep(0);
    }
    if (oldIrql != nullptr) {
        *oldIrql = 0;
    }
}

void WINAPI KeReleaseSpinLock(LONG* lock, UCHAR) {
    InterlockedExchange(lock, 0);
}

} // extern "C"
