// SPDX-License-Identifier: MIT
// The pool starts its workers from /proc/self/exe, so this test program is
// also the worker: it takes the worker's arguments as bgrm does.
#include <gtest/gtest.h>

#include "worker_main.h"

int main(int argc, char **argv) {
    if (bgrm_tool::is_worker_invocation(argc, argv)) return bgrm_tool::run_worker_process(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
