/*
 * Static constructors and destructors. GNU ld lays out each list as a -1,
 * the routines' addresses and a terminating 0; gcc lists a translation
 * unit's routines so that the last entry is to run first.
 */
#include "startup.h"

typedef void (*StaticRoutine)(void);

extern StaticRoutine __CTOR_LIST__[];
extern StaticRoutine __DTOR_LIST__[];

void __main(void);

void RunConstructors(void) {
    unsigned count = 0;
    while (__CTOR_LIST__[count + 1] != 0) {
        ++count;
    }
    for (; count > 0; --count) {
        __CTOR_LIST__[count]();
    }
}

void RunDestructors(void) {
    unsigned index;
    for (index = 1; __DTOR_LIST__[index] != 0; ++index) {
        __DTOR_LIST__[index]();
    }
}

/* gcc calls this at the top of main. The program's start-up code has run
 * the constructors already, so it has nothing left to do. */
void __main(void) {}
