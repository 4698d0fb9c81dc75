// SPDX-License-Identifier: MIT
#include "job_call.h"

#include <cstdio>

namespace bgrm_tool {

namespace {

// Turns the C interface's status back into the tool's job_failure. Two statuses fold into one: a
// failed write and an output that is the input both become job_failure::output, so only the reason
// text still tells them apart. A status with no case here is reported as a library failure.
job_failure failure_of(int status) {
    switch (status) {
    case BGRM_JOB_OK: return job_failure::none;
    case BGRM_JOB_NOT_FOUND: return job_failure::input_missing;
    case BGRM_JOB_IS_DIRECTORY: return job_failure::input_is_directory;
    case BGRM_JOB_PERMISSION: return job_failure::input_permission;
    case BGRM_JOB_NOT_AN_IMAGE: return job_failure::not_an_image;
    case BGRM_JOB_UNSUPPORTED_FORMAT: return job_failure::unsupported_format;
    case BGRM_JOB_TOO_LARGE: return job_failure::too_large;
    case BGRM_JOB_TRUNCATED: return job_failure::truncated;
    case BGRM_JOB_DECODE: return job_failure::decode;
    case BGRM_JOB_WRITE:
    case BGRM_JOB_OUTPUT_IS_INPUT: return job_failure::output;
    case BGRM_JOB_RESOURCES: return job_failure::resources;
    case BGRM_JOB_INTERRUPTED: return job_failure::interrupted;
    default: return job_failure::library;
    }
}

// The status and reason of a result, which is released.
job_result taken(bgrm_job_result &result) {
    // The reason is copied into job before the release, since result's pointer must not be used
    // after it. A null reason becomes "", because a string cannot be built from a null pointer.
    job_result job{failure_of(result.status), result.reason ? result.reason : ""};
    bgrm_job_result_release(&result);
    return job;
}

}  // namespace

bgrm_job_options job_options_for(const image_job_settings &settings, bgrm_job_log_fn log, void *log_user) {
    bgrm_job_options options;
    // The defaults have to come first: called later, this would overwrite the settings copied
    // below.
    bgrm_job_default_options(&options);
    // The casts pass the enumerators' numbers on unchanged, so output_kind and output_encoding
    // must keep the numbering the C interface expects.
    options.output_kind = static_cast<int>(settings.kind);
    options.encoding = static_cast<int>(settings.encoding);
    options.background[0] = settings.background.r;
    options.background[1] = settings.background.g;
    options.background[2] = settings.background.b;
    options.orient = settings.orient ? 1 : 0;
    options.jpeg_quality = settings.jpeg_quality;
    options.max_pixels = settings.max_pixels;
    options.allow_truncated = settings.allow_truncated ? 1 : 0;
    options.refine = settings.refine ? 1 : 0;
    options.decontaminate = settings.decontaminate ? 1 : 0;
    options.clear_transparent = settings.clear_transparent ? 1 : 0;
    options.log = log;
    options.log_user = log_user;
    return options;
}

// Only the reason survives, not the kind of failure, so callers recognise success by the empty
// string.
std::string open_job_session(const std::string &model, bgrm_job_log_fn log, void *log_user) {
    bgrm_job_result result;
    bgrm_job_open(model.c_str(), log, log_user, &result);
    return taken(result).reason;
}

job_result call_image_job(const std::string &input, const std::string &output, const image_job_settings &settings,
                          bgrm_job_log_fn log, void *log_user) {
    const bgrm_job_options options = job_options_for(settings, log, log_user);
    // Nothing is set here: bgrm_job_run fills result before taken reads and releases it.
    bgrm_job_result result;
    bgrm_job_run(input.c_str(), nullptr, 0, output.c_str(), &options, &result);
    return taken(result);
}

job_result check_image_call(const std::string &input, const image_job_settings &settings) {
    const bgrm_job_options options = job_options_for(settings, nullptr, nullptr);
    bgrm_job_result result;
    bgrm_job_check(input.c_str(), nullptr, 0, &options, &result);
    return taken(result);
}

void write_line_to_stream(void *stream, const char *line) {
    // The cast is unchecked, so the log_user paired with this function must be an open std::FILE
    // *.
    std::FILE *out = static_cast<std::FILE *>(stream);
    std::fputs(line, out);
    std::fputc('\n', out);
    // Flushed line by line, so that a reader of a pipe or file sees each line at once rather than
    // when the buffer fills.
    std::fflush(out);
}

}  // namespace bgrm_tool
