/*
 * korvane: programs, re-arms and disables the watchdog timer of the board,
 * which sits behind the I/O ports 0x120 (control) and 0x121 (count) and is
 * reached through zelpax.
 *
 * Loading the library opens the port device (three attempts, 5 seconds
 * apart) and keeps it open for the life of the process; unloading it asks
 * whether a still-armed watchdog is to be disabled and closes the device.
 * The functions return nothing: they report on the standard output of the
 * process and in message boxes.
 *
 * The header is plain C89 with the Windows types, for the C and C++
 * compilers of NT 4's time as well as ours.
 */
#ifndef KORVANE_KORVANE_H
#define KORVANE_KORVANE_H

#include <windows.h>

#if defined(_WIN32)
#define KORVANE_CALL __cdecl
#define KORVANE_API
#else
#define KORVANE_CALL
#define KORVANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One supported delay and the two register values that select it. */
typedef struct DelayEntry {
    LONG seconds;
    BYTE value121; /* written to the count port 0x121 */
    BYTE value120; /* written to the control port 0x120 after the unlock sequence */
} DelayEntry;

#define KORVANE_DELAY_COUNT 6

/* The supported delays, searched from the first entry on. */
static const DelayEntry delaytable[KORVANE_DELAY_COUNT] = {
    {300, 5, 3}, {100, 1, 3}, {60, 11, 2}, {30, 5, 2}, {10, 1, 2}, {5, 0, 2},
};

/*
 * Selects the entry of `seconds` and programs the watchdog with it. A delay
 * that is not in the table writes nothing, keeps the selection and prints an
 * error line.
 */
KORVANE_API void KORVANE_CALL programtimer(LONG seconds);

/* Re-arms the watchdog with the selected delay; programs 300 seconds first when none is. */
KORVANE_API void KORVANE_CALL resettimer(void);

/* Stops the watchdog and clears the selection. */
KORVANE_API void KORVANE_CALL disabletimer(void);

#ifdef __cplusplus
}
#endif

#endif
