/*
 * 64-bit division for the Windows build: the helpers that gcc calls for a
 * division or remainder of 64-bit integers on x86, written here so that no
 * prebuilt library goes into a binary. They import nothing, so the driver
 * may use them as well as the user-mode binaries.
 */

#include "helpers.h"

typedef unsigned long long UInt64;
typedef long long Int64;

/* Binary long division, one quotient bit per step; operands that fit in
 * 32 bits take the processor's own division, and so does a zero divisor,
 * which faults there as a division instruction does. */
static UInt64 DivideUnsigned(UInt64 dividend, UInt64 divisor, UInt64* remainder) {
    UInt64 quotient = 0;
    UInt64 rest = 0;
    int bit;
    if ((divisor >> 32) == 0 && ((dividend >> 32) == 0 || divisor == 0)) {
        const unsigned low = (unsigned)dividend;
        const unsigned by = (unsigned)divisor;
        *remainder = low % by;
        return low / by;
    }
    for (bit = 63; bit >= 0; --bit) {
        /* The bit shifted out of `rest` makes it larger than any divisor. */
        const unsigned carry = (unsigned)(rest >> 63);
        rest = (rest << 1) | ((dividend >> bit) & 1);
        if (carry != 0 || rest >= divisor) {
            rest -= divisor;
            quotient |= (UInt64)1 << bit;
        }
    }
    *remainder = rest;
    return quotient;
}

static UInt64 Magnitude(Int64 value) {
    return value < 0 ? 0 - (UInt64)value : (UInt64)value;
}

static Int64 WithSign(UInt64 magnitude, int negative) {
    return negative ? (Int64)(0 - magnitude) : (Int64)magnitude;
}

UInt64 __udivmoddi4(UInt64 dividend, UInt64 divisor, UInt64* remainder) {
    UInt64 rest;
    const UInt64 quotient = DivideUnsigned(dividend, divisor, &rest);
    if (remainder != 0) {
        *remainder = rest;
    }
    return quotient;
}

/* The quotient is truncated toward zero; the remainder has the dividend's sign. */
Int64 __divmoddi4(Int64 dividend, Int64 divisor, Int64* remainder) {
    UInt64 rest;
    const UInt64 quotient = DivideUnsigned(Magnitude(dividend), Magnitude(divisor), &rest);
    if (remainder != 0) {
        *remainder = WithSign(rest, dividend < 0);
    }
    return WithSign(quotient, (dividend < 0) != (divisor < 0));
}

UInt64 __udivdi3(UInt64 dividend, UInt64 divisor) {
    return __udivmoddi4(dividend, divisor, 0);
}

UInt64 __umoddi3(UInt64 dividend, UInt64 divisor) {
    UInt64 rest;
    __udivmoddi4(dividend, divisor, &rest);
    return rest;
}

Int64 __divdi3(Int64 dividend, Int64 divisor) {
    return __divmoddi4(dividend, divisor, 0);
}

Int64 __moddi3(Int64 dividend, Int64 divisor) {
    Int64 rest;
    __divmoddi4(dividend, divisor, &rest);
    return rest;
}
