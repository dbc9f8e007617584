/*
 * The helpers that gcc calls by itself for 64-bit division on x86, under the
 * names it calls them by.
 */
#ifndef ZELLMARK_RUNTIME_HELPERS_H
#define ZELLMARK_RUNTIME_HELPERS_H

#ifdef __cplusplus
extern "C" {
#endif

unsigned long long __udivmoddi4(unsigned long long dividend, unsigned long long divisor,
                                unsigned long long* remainder);
long long __divmoddi4(long long dividend, long long divisor, long long* remainder);
unsigned long long __udivdi3(unsigned long long dividend, unsigned long long divisor);
unsigned long long __umoddi3(unsigned long long dividend, unsigned long long divisor);
long long __divdi3(long long dividend, long long divisor);
long long __moddi3(long long dividend, long long divisor);

#ifdef __cplusplus
}
#endif

#endif
