// testhal_probe: the test HAL's own sources (bus translation, claims, board)
// in a program of their own, driven from its command line, so that a test
// can hold them to the host build's board. Each word group is one step;
// numbers are hexadecimal. What the steps ask for is printed, one line each:
//
//   translate TYPE BUS SPACE ADDRESS   "translated SPACE ADDRESS" or "no"
//   claim TYPE BUS START LENGTH        "conflict" or "free", for the driver's
//                                      36-byte resource list of that range
//   write PORT WIDTH VALUE             nothing
//   read PORT WIDTH                    "read PORT = VALUE"
//   watchdog                           "armed SECONDS" or "disarmed SECONDS"
//
// The board is the HAL's one board, so a program sees the writes of its
// earlier steps; every run starts from the board's power-up state.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "testhal/testhal.h"

namespace {

struct SixtyFour {
    ULONG low;
    LONG high;
};

} // namespace

extern "C" BOOLEAN WINAPI HalTranslateBusAddress(ULONG interfaceType, ULONG busNumber,
                                                 SixtyFour busAddress, ULONG* addressSpace,
                                                 SixtyFour* translated);

namespace {

ULONG Number(const char* text) {
    return strtoul(text, nullptr, 16);
}

void PutDword(UCHAR* at, ULONG value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<UCHAR>(value >> (8 * i));
    }
}

// The resource list that Zellmark.sys reports for its range.
bool Conflicts(ULONG interfaceType, ULONG busNumber, ULONG start, ULONG length) {
    UCHAR list[36] = {};
    PutDword(list, 1);
    PutDword(list + 4, interfaceType);
    PutDword(list + 8, busNumber);
    PutDword(list + 16, 1);
    list[20] = 1; // port
    list[21] = 2; // exclusive to the driver
    list[22] = 1; // port space
    PutDword(list + 24, start);
    PutDword(list + 32, length);
    BOOLEAN conflict = FALSE;
    testhal::RecordResourceUsage(nullptr, nullptr, list, sizeof list, nullptr, nullptr, 0, FALSE,
                                 &conflict);
    return conflict != FALSE;
}

} // namespace

int main(int argc, char** argv) {
    testhal::SetUpBoard();
    int at = 1;
    while (at < argc) {
        const char* step = argv[at];
        const int left = argc - at - 1;
        if (strcmp(step, "translate") == 0 && left >= 4) {
            ULONG space = Number(argv[at + 3]);
            SixtyFour address = {Number(argv[at + 4]), 0};
            SixtyFour translated = {0, 0};
            if (HalTranslateBusAddress(Number(argv[at + 1]), Number(argv[at + 2]), address, &space,
                                       &translated)) {
                printf("translated %lX %lX\n", space, translated.low);
            } else {
                printf("no\n");
            }
            at += 5;
        } else if (strcmp(step, "claim") == 0 && left >= 4) {
            const bool conflict = Conflicts(Number(argv[at + 1]), Number(argv[at + 2]),
                                            Number(argv[at + 3]), Number(argv[at + 4]));
            printf("%s\n", conflict ? "conflict" : "free");
            at += 5;
        } else if (strcmp(step, "write") == 0 && left >= 3) {
            testhal::WritePort(Number(argv[at + 1]), static_cast<int>(Number(argv[at + 2])),
                               Number(argv[at + 3]));
            at += 4;
        } else if (strcmp(step, "read") == 0 && left >= 2) {
            const ULONG port = Number(argv[at + 1]);
            printf("read %lX = %lX\n", port,
                   testhal::ReadPort(port, static_cast<int>(Number(argv[at + 2]))));
            at += 3;
        } else if (strcmp(step, "watchdog") == 0) {
            bool armed = false;
            ULONG seconds = 0;
            testhal::WatchdogSetting(&armed, &seconds);
            printf("%s %lu\n", armed ? "armed" : "disarmed", seconds);
            at += 1;
        } else {
            fprintf(stderr, "testhal_probe: cannot read the step at \"%s\"\n", step);
            return 2;
        }
    }
    return 0;
}
