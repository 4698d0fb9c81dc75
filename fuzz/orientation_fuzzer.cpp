// SPDX-License-Identifier: MIT
// libFuzzer target: the tool's reading of a file's first bytes, which runs on
// every input before any decoder: the EXIF Orientation of a JPEG and the
// format judged from the signature. Both must stay inside the bytes given
// (the sanitizers watch) and give one of their defined answers.
#include <cstdio>
#include <cstdlib>

#include "exif_orientation.h"
#include "image_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int orientation = bgrm_tool::jpeg_exif_orientation(data, size);
    if (orientation < 1 || orientation > 8) {
        fprintf(stderr, "orientation_fuzzer: orientation %d\n", orientation);
        abort();
    }
    const size_t head = size < bgrm_tool::k_sniff_bytes ? size : bgrm_tool::k_sniff_bytes;
    const bgrm_tool::sniffed_format sniffed = bgrm_tool::sniff_format(data, head);
    if ((sniffed.format == bgrm_tool::image_format::unsupported) == sniffed.name.empty()) {
        fprintf(stderr, "orientation_fuzzer: an unsupported format needs a name, and only it\n");
        abort();
    }
    return 0;
}
