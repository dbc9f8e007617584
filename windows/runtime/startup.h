/*
 * What the start-up code of programs and libraries shares: the running of
 * the static constructors and destructors that the linker gathers into its
 * two lists.
 */
#ifndef ZELLMARK_RUNTIME_STARTUP_H
#define ZELLMARK_RUNTIME_STARTUP_H

/* Runs the constructors, the last one of the list first. */
void RunConstructors(void);
/* Runs the destructors in the order of their list. */
void RunDestructors(void);

#endif
