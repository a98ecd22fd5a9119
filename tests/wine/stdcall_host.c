/*
 * A host that calls the six functions in a loop, as a 32-bit host program
 * does, and checks that its stack pointer is where it was: each function must
 * pop its own arguments (stdcall). Built twice, with frame pointers and
 * without: a host without them addresses its locals from the stack pointer,
 * so a callee that popped nothing would also scramble its values.
 * Runs beside the stand-in DlPortIO.dll: channel 0 at +1.25 V, 1 at -3.30 V.
 */
#include "morvanteportio.h"

#include <math.h>
#include <stdio.h>

static int near(float volts, double expected) {
    return fabs(volts - expected) <= 5.12 / 2047;
}

int main(void) {
    unsigned long before, after;
    int round, wrong = 0;
    __asm__ __volatile__("movl %%esp, %0" : "=r"(before));
    for (round = 0; round < 1000; ++round) {
        const int channel = round & 1;
        const double expected = channel ? -3.30 : 1.25;
        wrong += Init() != 1;
        wrong += OKCarte() != 1;
        wrong += !near(readad(channel), expected);
        wrong += !near(LitTension(channel, 3), expected);
        out_port(0x300, round);           /* nothing listens there */
        wrong += in_port(0x300) != 0xFF; /* nothing answers there */
    }
    __asm__ __volatile__("movl %%esp, %0" : "=r"(after));
    if (after != before) {
        printf("the stack pointer moved by %ld bytes over 1000 rounds of calls\n", (long)(after - before));
        return 1;
    }
    printf("%d wrong results in 1000 rounds of the six calls; the stack is where it was\n", wrong);
    return wrong != 0;
}
