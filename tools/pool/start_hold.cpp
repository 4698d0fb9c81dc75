// SPDX-License-Identifier: MIT
#include "worker_main.h"

#ifdef BGRM_TEST_SEAMS
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#endif

namespace bgrm_tool {

#ifdef BGRM_TEST_SEAMS
// With BGRM_TEST_WORKER_START=DIR and a file DIR/hold, a worker about to
// load the model writes DIR/PID.held and waits until that file is gone, so
// that a test can kill it before "ready", let the pool's start deadline pass,
// or let it go on, each on a worker it has seen arrive. The wait is bounded:
// a forgotten hold does not outlive a test.
void hold_start_for_tests() {
    const char *dir = std::getenv("BGRM_TEST_WORKER_START");
    if (!dir || !*dir || access((std::string(dir) + "/hold").c_str(), F_OK) != 0) return;
    const std::string held = std::string(dir) + "/" + std::to_string(getpid()) + ".held";
    const int fd = open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    close(fd);
    for (int i = 0; i < 60 * 100 && access(held.c_str(), F_OK) == 0; ++i) usleep(10 * 1000);
}
#else
void hold_start_for_tests() {}
#endif

}  // namespace bgrm_tool
