// SPDX-License-Identifier: MIT
/* A host built against the installed library only. */
#include <bgrm.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    if (bgrm_init(argv[1]) != 0) {
        fprintf(stderr, "init: %s\n", bgrm_get_error());
        return 1;
    }
    const int rc = bgrm_process(argv[2], argv[3]);
    if (rc != 0) fprintf(stderr, "process: %s\n", bgrm_get_error());
    bgrm_shutdown();
    return rc == 0 ? 0 : 1;
}
