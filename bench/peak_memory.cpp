// SPDX-License-Identifier: MIT
#include "peak_memory.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// Reads and resets the kernel's memory counters for this process. status_kib takes the number
// after "field:", so "VmHWM:  5120 kB" gives 5120, and the colon check rejects longer names that
// merely begin with field.
long status_kib(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t len = strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':')
            return atol(line.c_str() + len + 1);
    return -1;
}

bool reset_peak() {
    FILE *f = fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool ok = fputs("5", f) >= 0;
    // The write is buffered, so a refusal by the kernel may show only in fclose, which is called
    // first so that the file is closed either way.
    return fclose(f) == 0 && ok;
}

}  // namespace bench
