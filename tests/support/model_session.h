// A model loaded with bgrm_init for the length of a test, shut down at its
// end. The model line goes to a capture, not into the test's output.
#ifndef BGRM_TESTS_MODEL_SESSION_H
#define BGRM_TESTS_MODEL_SESSION_H

#include <bgrm.h>

#include <string>

#include "fixtures.h"

namespace fixtures {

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

}  // namespace fixtures

#endif
