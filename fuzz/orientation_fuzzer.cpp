// SPDX-License-Identifier: MIT
// libFuzzer target: the tool's own parsers of untrusted bytes, which run on
// every input before any decoder: the EXIF Orientation of a JPEG, the format
// judged from the signature, the structure walks of the truncation check and
// the HEIF coded size. Each must stay inside the bytes given (the sanitizers
// watch) and give one of its defined answers.
#include <cstdio>
#include <cstdlib>

#include "byte_source.h"
#include "exif_orientation.h"
#include "heif_coded_size.h"
#include "image_format.h"
#include "truncation_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const bgrm_tool::memory_source file(data, size);
    const int orientation = bgrm_tool::jpeg_exif_orientation(file);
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
    bgrm_tool::is_truncated(file);
    bgrm_tool::png_image_data_is_short(file);
    const bgrm_tool::heif_coded_size coded = bgrm_tool::read_heif_coded_size(file);
    if (coded.known != coded.error.empty() || (coded.known && (coded.width <= 0 || coded.height <= 0))) {
        fprintf(stderr, "orientation_fuzzer: a HEIF coded size is known with a size, or has a reason\n");
        abort();
    }
    return 0;
}
