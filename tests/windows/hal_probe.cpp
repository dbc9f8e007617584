// hal_probe: loads a HAL for Wine into an ordinary process and calls its
// port routines from code that holds no claim, as a faulty driver would:
//
//   hal_probe PATH-OF-HAL.DLL
//   -> "read 1 at 0x303: 0xFF", "write 1 at 0x300 <- 0x77", ...
//
// The kit's port HAL must refuse every one of them (reads give all ones)
// and perform none: in the VM, where the process has the I/O privilege,
// QEMU's trace of the parallel port shows whether any access reached it.
// Exit code 0, 1 when the HAL cannot be loaded, 2 for a bad command line.
#include <windows.h>

#include "zellmark/console.h"

namespace {

typedef UCHAR(WINAPI* ReadUchar)(UCHAR*);
typedef USHORT(WINAPI* ReadUshort)(USHORT*);
typedef void(WINAPI* WriteUchar)(UCHAR*, UCHAR);
typedef void(WINAPI* WriteUlong)(ULONG*, ULONG);

// The address of an export, converted through a plain pointer: the HAL's
// routines take their arguments as stdcall functions of these types.
template <class Routine> Routine Export(HMODULE hal, const char* name) {
    return reinterpret_cast<Routine>(reinterpret_cast<void*>(GetProcAddress(hal, name)));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        ZellmarkConsolePrintf("usage: hal_probe PATH-OF-HAL.DLL\n");
        return 2;
    }
    HMODULE hal = LoadLibraryA(argv[1]);
    if (hal == nullptr) {
        ZellmarkConsolePrintf("cannot load %s: error %lu\n", argv[1],
                              static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    const ReadUchar readByte = Export<ReadUchar>(hal, "READ_PORT_UCHAR");
    const ReadUshort readWord = Export<ReadUshort>(hal, "READ_PORT_USHORT");
    const WriteUchar writeByte = Export<WriteUchar>(hal, "WRITE_PORT_UCHAR");
    const WriteUlong writeDword = Export<WriteUlong>(hal, "WRITE_PORT_ULONG");
    if (readByte == nullptr || readWord == nullptr || writeByte == nullptr ||
        writeDword == nullptr) {
        ZellmarkConsolePrintf("the HAL lacks its port routines\n");
        return 1;
    }
    ZellmarkConsolePrintf("read 1 at 0x303: 0x%02X\n", readByte(reinterpret_cast<UCHAR*>(0x303)));
    writeByte(reinterpret_cast<UCHAR*>(0x300), 0x77);
    ZellmarkConsolePrintf("write 1 at 0x300 <- 0x77\n");
    ZellmarkConsolePrintf("read 2 at 0x300: 0x%04X\n", readWord(reinterpret_cast<USHORT*>(0x300)));
    writeDword(reinterpret_cast<ULONG*>(0x120), 0x0B0A);
    ZellmarkConsolePrintf("write 4 at 0x120 <- 0x00000B0A\n");
    return 0;
}
