/*
 * What crosses the deliverables of Zellmark: the device type, the seven
 * device-control codes with their widths, the driver's version number and the
 * names of the device. Shared by the driver, zelpax and zelsetup; it needs no
 * platform header, so it compiles in kernel and user mode, on both builds.
 */
#ifndef ZELLMARK_ZELLMARK_H
#define ZELLMARK_ZELLMARK_H

#include <stdint.h>

/* Device type of the driver's device, in the range that NT leaves to drivers outside it. */
#define DEVICE_TYPE_ZELLMARK 0xA9E6u

/*
 * A device-control code: device type in bits 31..16, required access in bits
 * 15..14, function in bits 13..2, transfer method in bits 1..0 (0: buffered).
 */
#define ZELLMARK_ACCESS_ANY 0u
#define ZELLMARK_ACCESS_WRITE 2u
#define ZELLMARK_FUNCTION_READ_BASE 0xB00u
#define ZELLMARK_FUNCTION_WRITE_BASE 0xA00u
#define ZELLMARK_FUNCTION_VERSION 0xC00u

#define IOCTL_READ_BYTE 0xA9E62C04u
#define IOCTL_READ_WORD 0xA9E62C08u
#define IOCTL_READ_DWORD 0xA9E62C10u
#define IOCTL_WRITE_BYTE 0xA9E6A804u
#define IOCTL_WRITE_WORD 0xA9E6A808u
#define IOCTL_WRITE_DWORD 0xA9E6A810u
#define IOCTL_GET_VERSION 0xA9E63000u

/* The number that the version query answers. */
#define ZELLMARK_VERSION 120u

/* Every port request carries this many input bytes from zelpax: port address, then value. */
#define ZELLMARK_REQUEST_RECORD_SIZE 8u

/* Names of the device: kernel object, Win32 link, and the path user mode opens. */
#define ZELLMARK_DEVICE_NAME_W L"\\Device\\Zellmark0"
#define ZELLMARK_LINK_NAME_W L"\\DosDevices\\ZellmarkDevice"
#define ZELLMARK_WIN32_PATH "\\\\.\\ZellmarkDevice"

/* The service name: kernel service, display name and event-log source. */
#define ZELLMARK_SERVICE_NAME "Zellmark"

#ifdef __cplusplus
/* Builds a code from its parts, so that tests can name a code that differs in one field. */
constexpr uint32_t ZellmarkControlCode(uint32_t deviceType, uint32_t access, uint32_t function,
                                       uint32_t method) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
static_assert(ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, ZELLMARK_ACCESS_ANY, 0xB01, 0) ==
              IOCTL_READ_BYTE);
static_assert(ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, ZELLMARK_ACCESS_ANY, 0xB02, 0) ==
              IOCTL_READ_WORD);
static_assert(ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, ZELLMARK_ACCESS_ANY, 0xB04, 0) ==
              IOCTL_READ_DWORD);
static_assert(ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, ZELLMARK_ACCESS_WRITE, 0xA01, 0) ==
              IOCTL_WRITE_BYTE);
static_assert(ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, ZELLMARK_ACCESS_WRITE, 0xA02, 0) ==
              IOCTL_WRITE_WORD);
static_assert(ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, ZELLMARK_ACCESS_WRITE, 0xA04, 0) ==
              IOCTL_WRITE_DWORD);
static_assert(ZellmarkControlCode(DEVICE_TYPE_ZELLMARK, ZELLMARK_ACCESS_ANY, 0xC00, 0) ==
              IOCTL_GET_VERSION);
#endif

#endif
