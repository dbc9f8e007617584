/*
 * The host's Win32 interface: the types, constants and functions of
 * kernel32, advapi32 and user32 that programs of this machine call, by their
 * Win32 names and with x86 Win32 widths (DWORD and LONG are 32 bits).
 * Implemented by our libkernel32, libadvapi32 and libuser32.
 */
#ifndef NTSIM_WINDOWS_H
#define NTSIM_WINDOWS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* C linkage keeps the exported names unmangled, so C and C++ callers bind to the same symbols in
   the three libraries; it also rules out overloading these functions. */
#define NTSIM_EXTERN_C extern "C"
#else
#define NTSIM_EXTERN_C extern
#endif

#define WINAPI
#define APIENTRY
#define CALLBACK
/* The three prefixes expand alike and only tell which library exports a function. With WINAPI
   empty, callers and implementations both use the compiler's default calling convention. */
#define WINBASEAPI NTSIM_EXTERN_C
#define WINADVAPI NTSIM_EXTERN_C
#define WINUSERAPI NTSIM_EXTERN_C

typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char CHAR;
typedef uint8_t BYTE;
typedef uint8_t* LPBYTE;
typedef const uint8_t* LPCBYTE;
typedef uint8_t UCHAR;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef int16_t SHORT;
/* A fixed-width type rather than unsigned long, which has 64 bits on LP64 hosts and would change
   the layout of every structure below that holds a DWORD. */
typedef uint32_t DWORD;
typedef uint32_t* LPDWORD;
typedef uint32_t* PDWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
/* A 32-bit integer, not C++ bool: any nonzero value counts as true, so test a result against FALSE
   or zero rather than comparing it with TRUE. */
typedef int32_t BOOL;
typedef BOOL* LPBOOL;
/* These follow the host's pointer width, unlike DWORD and LONG. A pointer or handle that passes
   through an integer must go through one of them, or a 64-bit host loses its upper half. */
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef char* LPSTR;
typedef const char* LPCSTR;
#ifdef __cplusplus
/* 16 bits in both languages, where wchar_t often has 32. In C++ char16_t is a type of its own, so
   u"" literals fit it but L"" literals don't. */
typedef char16_t WCHAR;
#else
typedef uint16_t WCHAR;
#endif
/* Being void*, this accepts any object pointer without a cast, so the compiler can't catch a wrong
   kind of handle passed here. */
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
/* HWND, HINSTANCE, HKEY and SC_HANDLE point to distinct structures that are never defined here, so
   mixing them up is a compile error and callers can't look inside. */
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct SC_HANDLE__* SC_HANDLE;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;
/* The registry functions return their error code directly in this type; the file and service
   functions return a BOOL or a handle and leave the code to GetLastError. */
typedef LONG LSTATUS;

#define TRUE 1
#define FALSE 0

/* All bits set at pointer width, because -1 is widened through LONG_PTR before it becomes a
   pointer. It isn't null, so a null check misses it. */
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

/* Errors that occur on this machine. */
#define ERROR_SUCCESS 0L
/* The L suffix makes these codes long, while DWORD and LSTATUS have 32 bits; the values are small
   and positive, so comparisons hold with either. Codes that ntsim/errors.h also names must keep
   the same numbers there. */
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#define ERROR_SERVICE_REQUEST_TIMEOUT 1053L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_INVALID_SERVICE_ACCOUNT 1057L
#define ERROR_SERVICE_DISABLED 1058L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061L
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072L
#define ERROR_SERVICE_EXISTS 1073L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_KEY_DELETED 1018L
#define ERROR_INVALID_SERVICE_LOCK 1071L
#define ERROR_DUPLICATE_SERVICE_NAME 1078L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_INVALID_ACCESS 12L

/* Files and devices. */
#define GENERIC_READ 0x80000000u
/* Access bits combine by OR: GENERIC_READ | GENERIC_WRITE is 0xC0000000. They equal the kGeneric
   constants of ntsim/platform.h. */
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
/* Dispositions are alternatives, not flags: CREATE_NEW | CREATE_ALWAYS would be 3, which is
   OPEN_EXISTING. */
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

/* The pointer makes the size depend on the host: 12 bytes with 32-bit pointers, 24 with aligned
   64-bit ones. Set nLength with sizeof, not a number. */
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/* Left incomplete, so code that includes just this header can pass a null or an existing pointer
   but can't create an OVERLAPPED. */
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

/* Failure is reported as INVALID_HANDLE_VALUE, not null, unlike the functions that open services. */
WINBASEAPI HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE hTemplateFile);
WINBASEAPI BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                       DWORD nInBufferSize, LPVOID lpOutBuffer,
                                       DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped);
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject);
/* Read this straight after the call that failed, since a later call may overwrite the code. */
WINBASEAPI DWORD WINAPI GetLastError(void);
WINBASEAPI void WINAPI SetLastError(DWORD dwErrCode);
WINBASEAPI void WINAPI Sleep(DWORD dwMilliseconds);
WINBASEAPI LPSTR WINAPI GetCommandLineA(void);
WINBASEAPI DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
WINBASEAPI HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
WINBASEAPI BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);
WINBASEAPI void WINAPI ExitProcess(UINT uExitCode);

/* Standard handles and the console. */
#define STD_INPUT_HANDLE ((DWORD)-10)
/* The negative numbers wrap to unsigned DWORDs: -11 becomes 0xFFFFFFF5. They are selectors for
   GetStdHandle, not handles. */
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

WINBASEAPI HANDLE WINAPI GetStdHandle(DWORD nStdHandle);
WINBASEAPI BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
WINBASEAPI BOOL WINAPI FlushFileBuffers(HANDLE hFile);

#define KEY_EVENT 0x0001
#define MOUSE_EVENT 0x0002
#define WINDOW_BUFFER_SIZE_EVENT 0x0004
#define MENU_EVENT 0x0008
#define FOCUS_EVENT 0x0010

/* Bits of dwControlKeyState, combined by OR: Shift with left Ctrl is 0x0018. Test them with a
   mask, since other bits may be set too. */
#define ENHANCED_KEY 0x0100
#define SHIFT_PRESSED 0x0010
#define LEFT_CTRL_PRESSED 0x0008
#define LEFT_ALT_PRESSED 0x0002

typedef struct _KEY_EVENT_RECORD {
    BOOL bKeyDown;
    WORD wRepeatCount;
    WORD wVirtualKeyCode;
    WORD wVirtualScanCode;
    /* Both members share storage, and AsciiChar covers just the first byte of UnicodeChar. After
       PeekConsoleInputA, read AsciiChar. */
    union {
        WCHAR UnicodeChar;
        CHAR AsciiChar;
    } uChar;
    DWORD dwControlKeyState;
} KEY_EVENT_RECORD;

typedef struct _COORD {
    SHORT X;
    SHORT Y;
} COORD;

typedef struct _MOUSE_EVENT_RECORD {
    COORD dwMousePosition;
    DWORD dwButtonState;
    DWORD dwControlKeyState;
    DWORD dwEventFlags;
} MOUSE_EVENT_RECORD;

/* EventType tells which union member is valid, so check it before reading Event. Just KEY_EVENT
   and MOUSE_EVENT have a member here. The union's alignment puts two padding bytes after
   EventType, which gives a record of 4 + 16 = 20 bytes. */
typedef struct _INPUT_RECORD {
    WORD EventType;
    union {
        KEY_EVENT_RECORD KeyEvent;
        MOUSE_EVENT_RECORD MouseEvent;
    } Event;
} INPUT_RECORD, *PINPUT_RECORD;

WINBASEAPI BOOL WINAPI GetNumberOfConsoleInputEvents(HANDLE hConsoleInput,
                                                     LPDWORD lpcNumberOfEvents);
/* Records stay in the queue, so a second peek sees the same events again. nLength counts records,
   not bytes. */
WINBASEAPI BOOL WINAPI PeekConsoleInputA(HANDLE hConsoleInput, PINPUT_RECORD lpBuffer,
                                         DWORD nLength, LPDWORD lpNumberOfEventsRead);

/* Virtual-key codes of the keys that a terminal can deliver. */
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
/* The Alt key; VK_PRIOR and VK_NEXT below are Page Up and Page Down. */
#define VK_MENU 0x12
#define VK_CAPITAL 0x14
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
/* The function keys are consecutive, so Fn is VK_F1 + n - 1: F12 is 0x70 + 11 = 0x7B. */
#define VK_F1 0x70
#define VK_F2 0x71
#define VK_F3 0x72
#define VK_F4 0x73
#define VK_F5 0x74
#define VK_F6 0x75
#define VK_F7 0x76
#define VK_F8 0x77
#define VK_F9 0x78
#define VK_F10 0x79
#define VK_F11 0x7A
#define VK_F12 0x7B
#define VK_NUMLOCK 0x90
#define VK_SCROLL 0x91

/* System message texts. */
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
/* Without this flag, a message holding inserts such as %1 takes them from Arguments, which must
   then be supplied. */
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
/* A mask for the low byte of dwFlags, which holds a line width, rather than a flag of its own. */
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
/* The sublanguage sits above the ten bits of the primary language: MAKELANGID(LANG_NEUTRAL,
   SUBLANG_DEFAULT) is 1 << 10 = 0x0400. */
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

/* With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is the address of an LPSTR, cast to LPSTR, that
   receives the allocated text; otherwise it is the buffer itself and nSize its capacity. Zero
   means failure. */
WINBASEAPI DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                       DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                                       void* Arguments);

/* DLL entry-point notifications. */
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

/* Text. */
WINUSERAPI LPSTR WINAPI CharUpperA(LPSTR lpsz);

/* Message boxes. */
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
/* The icon is one value in its own hex digit, not a set of bits: MB_ICONHAND | MB_ICONQUESTION
   gives 0x30, the exclamation icon. The button set in the lowest digit works the same way. */
#define MB_ICONHAND 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION 0x00000040u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

WINUSERAPI int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);

/* Services. */
#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_LOCK 0x0008
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020
/* The four standard rights, 0xF0000, with the six specific rights above, which add up to 0x3F. */
#define SC_MANAGER_ALL_ACCESS 0xF003F

#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
#define SERVICE_USER_DEFINED_CONTROL 0x0100
/* As a macro this replaces the word DELETE in all code after the include, so an enumerator of that
   name would break. The value equals kDelete in ntsim/platform.h. */
#define DELETE 0x00010000
#define SERVICE_ALL_ACCESS 0xF01FF

#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002
#define SERVICE_WIN32_OWN_PROCESS 0x00000010

#define SERVICE_BOOT_START 0x00000000
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004

#define SERVICE_ERROR_IGNORE 0x00000000
#define SERVICE_ERROR_NORMAL 0x00000001
#define SERVICE_ERROR_SEVERE 0x00000002
#define SERVICE_ERROR_CRITICAL 0x00000003

#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_INTERROGATE 0x00000004

/* States are consecutive numbers, so compare them for equality; a mask test for SERVICE_STOPPED
   would also match SERVICE_STOP_PENDING, since 3 & 1 is 1. */
#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004

#define SERVICE_ACCEPT_STOP 0x00000001

/* Tells ChangeServiceConfigA to keep a numeric setting. Zero can't do this, as it already means
   SERVICE_BOOT_START or SERVICE_ERROR_IGNORE. */
#define SERVICE_NO_CHANGE 0xFFFFFFFF

#define SERVICES_ACTIVE_DATABASEA "ServicesActive"

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

/* The strings lie in the caller's buffer behind the structure, so they live only as long as that
   buffer, and it must be larger than sizeof. lpDependencies is a list of zero-terminated names
   closed by an extra zero. */
typedef struct _QUERY_SERVICE_CONFIGA {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPSTR lpBinaryPathName;
    LPSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPSTR lpDependencies;
    LPSTR lpServiceStartName;
    LPSTR lpDisplayName;
} QUERY_SERVICE_CONFIGA, *LPQUERY_SERVICE_CONFIGA;

/* Null names mean the local machine and the active database. Failure returns null, as with the
   other calls that give an SC_HANDLE. */
WINADVAPI SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName,
                                          DWORD dwDesiredAccess);
WINADVAPI SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName,
                                        DWORD dwDesiredAccess);
WINADVAPI SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName,
                                          LPCSTR lpDisplayName, DWORD dwDesiredAccess,
                                          DWORD dwServiceType, DWORD dwStartType,
                                          DWORD dwErrorControl, LPCSTR lpBinaryPathName,
                                          LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                          LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                                          LPCSTR lpPassword);
WINADVAPI BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs,
                                    LPCSTR* lpServiceArgVectors);
WINADVAPI BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl,
                                     LPSERVICE_STATUS lpServiceStatus);
/* Marks the service for deletion; the entry goes once it has stopped and its open handles are
   closed, so a leaked handle keeps it. */
WINADVAPI BOOL WINAPI DeleteService(SC_HANDLE hService);
WINADVAPI BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
/* Usually called twice: a buffer that is too small fails with ERROR_INSUFFICIENT_BUFFER and sets
   pcbBytesNeeded, which sizes the second call. */
WINADVAPI BOOL WINAPI QueryServiceConfigA(SC_HANDLE hService,
                                          LPQUERY_SERVICE_CONFIGA lpServiceConfig, DWORD cbBufSize,
                                          LPDWORD pcbBytesNeeded);
WINADVAPI BOOL WINAPI ChangeServiceConfigA(SC_HANDLE hService, DWORD dwServiceType,
                                           DWORD dwStartType, DWORD dwErrorControl,
                                           LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                                           LPDWORD lpdwTagId, LPCSTR lpDependencies,
                                           LPCSTR lpServiceStartName, LPCSTR lpPassword,
                                           LPCSTR lpDisplayName);
WINADVAPI BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject);

/* The registry. */
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
/* The cast to LONG makes the number negative, so widening extends its sign: on a 64-bit host this
   is 0xFFFFFFFF80000001. Compare with the macro, not with the bare 32-bit number. */
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
/* READ_CONTROL (0x20000) with query, enumerate and notify: 0x1 + 0x8 + 0x10 = 0x19. KEY_WRITE
   likewise adds set value and create subkey, 0x2 + 0x4. */
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

WINADVAPI LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                                         DWORD dwOptions, REGSAM samDesired,
                                         LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                         PHKEY phkResult, LPDWORD lpdwDisposition);
WINADVAPI LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                                       REGSAM samDesired, PHKEY phkResult);
/* For REG_SZ, cbData counts the terminating zero: "ab" takes 3 bytes, as PackText in ntsim/text.h
   builds it. */
WINADVAPI LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                        const BYTE* lpData, DWORD cbData);
/* lpcbData goes in as the buffer's size and comes back as the data's size, so reset it before each
   call that reuses the buffer. Too small a buffer gives ERROR_MORE_DATA. */
WINADVAPI LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                          LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
WINADVAPI LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
WINADVAPI LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
WINADVAPI LSTATUS WINAPI RegCloseKey(HKEY hKey);

#endif
