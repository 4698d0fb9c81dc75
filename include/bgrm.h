// SPDX-License-Identifier: MIT
/*
 * tavrimel-bgrm: remove the background of an image.
 *
 * Each image is decoded, run through an ONNX segmentation model on the CPU and
 * written as an RGBA PNG whose alpha channel is the model's foreground mask.
 *
 * Calling order: bgrm_init once, bgrm_process any number of times, then
 * bgrm_shutdown; after bgrm_shutdown the cycle may begin again.
 * Threading: the library keeps one process-wide state, so calls are serialised
 * by the host, which also reads bgrm_get_error before its next bgrm_init or
 * bgrm_process. The model runs on the runtime's own threads, which stay on
 * the CPUs the thread calling bgrm_init may use.
 * Progress lines beginning with "[bgrm] " are written to standard error.
 */
#ifndef BGRM_H
#define BGRM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the ONNX model at model_path into an inference session.
 * Returns 0 on success, -1 on failure (reason in bgrm_get_error()).
 * After a failure, call bgrm_shutdown before trying again. */
int bgrm_init(const char *model_path);

/* Removes the background of the image file at input_path and writes the result
 * as an RGBA PNG to output_path, replacing any file there.
 * Returns 0 on success, -1 on failure (reason in bgrm_get_error()). */
int bgrm_process(const char *input_path, const char *output_path);

/* Releases the model and the runtime objects. Safe to call at any time, also
 * twice or without bgrm_init. Leaves the error text unchanged. */
void bgrm_shutdown(void);

/* The text of the last failure of bgrm_init or bgrm_process, "" after a success.
 * Never NULL; the same address on every call; valid until the next bgrm_init
 * or bgrm_process. */
const char *bgrm_get_error(void);

#ifdef __cplusplus
}
#endif

#endif /* BGRM_H */
