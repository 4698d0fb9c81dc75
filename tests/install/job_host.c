// SPDX-License-Identifier: MIT
/* A host of the image-job library built against the install only: the mask
 * of an image, as bytes, written to a file. */
#include <bgrm_job.h>
#include <stdio.h>

int main(int argc, char **argv) {
    bgrm_job_options options;
    bgrm_job_result result;
    FILE *out;
    int ok;
    if (argc != 4) return 2;
    if (bgrm_job_open(argv[1], NULL, NULL, &result) != BGRM_JOB_OK) {
        fprintf(stderr, "open: %s\n", result.reason);
        bgrm_job_result_release(&result);
        return 1;
    }
    bgrm_job_default_options(&options);
    options.output_kind = BGRM_JOB_MASK;
    if (bgrm_job_run(argv[2], NULL, 0, NULL, &options, &result) != BGRM_JOB_OK) {
        fprintf(stderr, "run: %s\n", result.reason);
        bgrm_job_result_release(&result);
        bgrm_job_close();
        return 1;
    }
    out = fopen(argv[3], "wb");
    ok = out && fwrite(result.data, 1, result.size, out) == result.size;
    if (out && fclose(out) != 0) ok = 0;
    bgrm_job_result_release(&result);
    bgrm_job_close();
    return ok ? 0 : 1;
}
