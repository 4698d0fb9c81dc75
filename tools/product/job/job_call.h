// SPDX-License-Identifier: MIT
// The image job as the tool's front ends (the batch, the pool's workers)
// call it: through the C interface of the job library (bgrm_job.h), as every
// other host does, so that no front end can do an image differently.
#ifndef BGRM_TOOLS_JOB_CALL_H
#define BGRM_TOOLS_JOB_CALL_H

#include <bgrm_job.h>

#include <string>

#include "image_job.h"

namespace bgrm_tool {

// The C options for the tool's settings, with the given log function.
bgrm_job_options job_options_for(const image_job_settings &settings, bgrm_job_log_fn log, void *log_user);

// bgrm_job_open: "" when the model loaded, otherwise the reason.
std::string open_job_session(const std::string &model, bgrm_job_log_fn log, void *log_user);

// bgrm_job_run from a file to a file, as a job_result.
job_result call_image_job(const std::string &input, const std::string &output, const image_job_settings &settings,
                          bgrm_job_log_fn log, void *log_user);

// bgrm_job_check on a file, as a job_result.
job_result check_image_call(const std::string &input, const image_job_settings &settings);

// A log function that writes each line to the stream (a std::FILE *) given
// as its user pointer.
void write_line_to_stream(void *stream, const char *line);

}  // namespace bgrm_tool

#endif
