// SPDX-License-Identifier: MIT
/* Compiles the public header as C and calls each function once. */
#include <bgrm.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    bgrm_shutdown();
    if (strcmp(bgrm_get_error(), "") != 0) return 1;
    if (bgrm_process("in.png", "out.png") != -1) return 1;
    if (strcmp(bgrm_get_error(), "Session not initialized. Call bgrm_init() first.") != 0) return 1;
    puts("C host ok");
    return 0;
}
