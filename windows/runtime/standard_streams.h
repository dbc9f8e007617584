/*
 * The standard streams of the user-mode binaries: the first three entries of
 * the array _iob that msvcrt.dll exports, as every version of it since NT 4
 * does. mingw-w64's <stdio.h> names them through __acrt_iob_func, a helper
 * that its import library of msvcrt.dll carries as compiled code, which would
 * put an object of the toolchain into every binary that touches a stream.
 *
 * Included ahead of every user-mode C++ file of the Windows build, so that
 * <stdio.h> also comes before any header of the C++ library.
 */
#ifndef ZELLMARK_STANDARD_STREAMS_H
#define ZELLMARK_STANDARD_STREAMS_H

#include <stdio.h>

/* _iob is <stdio.h>'s name for the array, reached through its import address. */
#undef stdin
#undef stdout
#undef stderr
#define stdin (&_iob[0])
#define stdout (&_iob[1])
#define stderr (&_iob[2])

#endif
