/* A firmware that counts forever: its vector table, code and initialised
   data are what a board's flash gets. */
#include <stdint.h>

volatile uint32_t counter = 1;

#if defined(__arm__) && !defined(__linux__)
void reset(void) {
  for (;;) counter++;
}

/* The initial stack pointer, then the reset handler. */
__attribute__((section(".vectors"), used)) void (*const vectors[])(void) = {
    (void (*)(void))0x20008000u, reset};
#else
int main(void) { return (int)(counter - 1); }
#endif
