// SPDX-License-Identifier: MIT
// libFuzzer target: the input bytes as an image file through bgrm_process,
// with a small probe model loaded once. Every call must return 0 or -1 with
// a message; the sanitizers and the leak check judge the rest.
#include <bgrm.h>
#include <stb_image.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "input_limit.h"

namespace {

std::string g_input;
std::string g_output;

void fail(const char *what) {
    fprintf(stderr, "process_fuzzer: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char templ[] = "/tmp/bgrm-fuzz-XXXXXX";
    if (mkdtemp(templ) == nullptr) fail("cannot make a directory under /tmp");
    g_input = std::string(templ) + "/input";
    g_output = std::string(templ) + "/output.png";
    if (bgrm_init(BGRM_FUZZ_MODEL) != 0) fail(bgrm_get_error());
    // Released before the leak check at exit, which would otherwise see what
    // the runtime's static objects let go of while the session still lives.
    atexit(bgrm_shutdown);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!within_input_limit(data, size)) return -1;
    FILE *f = fopen(g_input.c_str(), "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) fail("cannot write the input file");
    const int result = bgrm_process(g_input.c_str(), g_output.c_str());
    const char *error = bgrm_get_error();
    if (result != 0 && result != -1) fail("bgrm_process returned neither 0 nor -1");
    if ((result == 0) != (error[0] == '\0')) fail("the error text disagrees with the result");
    return 0;
}
