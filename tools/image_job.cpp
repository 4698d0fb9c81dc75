#include "image_job.h"

#include <bgrm.h>

namespace bgrm_cli {

// The library's own decoder is the only check so far: what it cannot read
// fails in run_image_job with its message.
job_result check_image_file(const std::string &, const image_job_settings &) { return {}; }

job_result run_image_job(const std::string &input, const std::string &output,
                         const image_job_settings &) {
    if (bgrm_process(input.c_str(), output.c_str()) != 0) return {job_failure::library, bgrm_get_error()};
    return {};
}

}  // namespace bgrm_cli
