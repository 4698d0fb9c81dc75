// SPDX-License-Identifier: MIT
// Room job: one image from input to outputs, its options and its C interface (bgrm_job.h).
// One image through the tool: what the tool checks before the library sees
// the file, the library call, and the outputs the tool makes from the
// library's result. The batch (in this process) and the pool's workers (each
// in its own process) run images through this one function, so every way of
// running bgrm gives the same files and the same reasons.
#ifndef BGRM_TOOLS_IMAGE_JOB_H
#define BGRM_TOOLS_IMAGE_JOB_H

#include <cstdint>
#include <string>

#include "job_settings.h"
#include "pixel_image.h"

namespace bgrm_tool {

// Whether the output is written as JPEG.
bool writes_jpeg(const std::string &output, const image_job_settings &settings);

// The checks that need no model: whether input can be read and is an image
// the tool can handle within its limits. Cheap enough to run before a job is
// queued (it reads the file's header only); run_image_job runs them too.
job_result check_image_file(const std::string &input, const image_job_settings &settings);

// Removes the background of input into output; settings.encoding (by
// default output's extension) chooses the file format. A cut-out written as JPEG
// is laid over settings.background, since JPEG has no transparency. With
// settings.refine or settings.decontaminate the cut-out's edge is improved
// (edge_refinement.h) before any output is made of it. The
// library must have been initialised (bgrm_init) in this process. Its
// temporary files are gone when it returns, whatever happened; between
// calls nothing is kept. Never throws.
job_result run_image_job(const std::string &input, const std::string &output,
                         const image_job_settings &settings);

// The same for pixels held in memory (1, 3 or 4 channels, taken as they
// are: no orientation applies): the library reads a lossless copy of them,
// and output receives the pixels of what run_image_job would write as a PNG
// (RGBA for a cut-out, grey for a mask, RGB over a colour). Never throws.
job_result run_pixels_job(const pixel_view &input, const image_job_settings &settings, pixel_image &output);

}  // namespace bgrm_tool

#endif
