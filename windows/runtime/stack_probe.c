/*
 * The stack probe that gcc calls before it reserves a frame of a page or
 * more: Windows commits a thread's stack one guard page at a time, so every
 * page of the new frame is touched from the top down before it is used.
 * On entry EAX holds the frame size; every register keeps its value, and
 * the caller moves ESP itself.
 */

__asm__(".text\n"
        ".globl ___chkstk_ms\n"
        "___chkstk_ms:\n"
        "    pushl %ecx\n"
        "    pushl %eax\n"
        /* ECX: the caller's stack pointer, above the return address and the two saved registers. */
        "    leal 12(%esp), %ecx\n"
        "1:  cmpl $0x1000, %eax\n"
        "    jb 2f\n"
        "    subl $0x1000, %ecx\n"
        "    orl $0, (%ecx)\n"
        "    subl $0x1000, %eax\n"
        "    jmp 1b\n"
        "2:  subl %eax, %ecx\n"
        "    orl $0, (%ecx)\n"
        "    popl %eax\n"
        "    popl %ecx\n"
        "    ret\n");
