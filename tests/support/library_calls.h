// SPDX-License-Identifier: MIT
// The library as a test drives it: a model loaded for the length of a test,
// and one bgrm_process call with what it returned and printed.
#ifndef BGRM_TESTS_LIBRARY_CALLS_H
#define BGRM_TESTS_LIBRARY_CALLS_H

#include <bgrm.h>

#include <string>

#include "fixtures.h"

namespace fixtures {

// Loaded with bgrm_init, shut down at the end; the model line goes to a
// capture, not into the test's output.
class model_session {
public:
    explicit model_session(const std::string &model_file) {
        stderr_capture quiet;
        ok_ = bgrm_init(model(model_file).c_str()) == 0;
    }
    ~model_session() { bgrm_shutdown(); }
    model_session(const model_session &) = delete;
    model_session &operator=(const model_session &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

struct call_result {
    int code;
    std::string error;  // bgrm_get_error() after the call
    std::string log;    // what the call wrote to standard error
};

inline call_result process(const std::string &input, const std::string &output) {
    stderr_capture err;
    const int code = bgrm_process(input.c_str(), output.c_str());
    return {code, bgrm_get_error(), err.text()};
}

}  // namespace fixtures

#endif
