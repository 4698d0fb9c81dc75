// SPDX-License-Identifier: MIT
// What the truncation check costs before the library decodes an image: the
// check as the tool runs it (reading what it needs of the file and walking its
// structure), the walk alone over bytes in memory, and for scale the stb
// decode the library does next. Prints one table, in milliseconds and
// milliseconds per megapixel (medians).
//
// usage: bgrm_bench_truncation [--repeats N] IMAGE...
//   IMAGE  JPEG, PNG, GIF, BMP, PSD or PGM/PPM files, whole
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "decoders.h"
#include "file_bytes.h"
#include "timing.h"
#include "truncation_check.h"

namespace {

std::vector<std::uint8_t> read_or_exit(const std::string &path) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!bgrm_tool::read_file_bytes(path, bytes, error)) {
        std::fprintf(stderr, "bgrm_bench_truncation: %s: %s\n", path.c_str(), error.c_str());
        std::exit(1);
    }
    return bytes;
}

}  // namespace

int main(int argc, char **argv) {
    int repeats = 9;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc)
            repeats = std::atoi(argv[++i]);
        else
            files.push_back(argv[i]);
    }
    if (files.empty() || repeats < 1) {
        std::fprintf(stderr, "usage: bgrm_bench_truncation [--repeats N] IMAGE...\n");
        return 2;
    }

    std::printf("Truncation check before the library's decode, median of %d runs\n\n", repeats);
    std::printf("| file | MP | check ms | walk in memory ms | check ms/MP | stb decode ms | check / decode |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (const std::string &file : files) {
        const std::vector<std::uint8_t> bytes = read_or_exit(file);
        const bgrm_tool::stb_decoded decoded = bgrm_tool::decode_with_stb(bytes.data(), bytes.size(), 3);
        if (!decoded.data) {
            std::fprintf(stderr, "bgrm_bench_truncation: %s: %s\n", file.c_str(), decoded.error.c_str());
            return 1;
        }
        if (bgrm_tool::is_truncated(bytes.data(), bytes.size())) {
            std::fprintf(stderr, "bgrm_bench_truncation: %s is truncated\n", file.c_str());
            return 1;
        }
        const double megapixels = double(decoded.view.pixel_count()) / 1e6;
        // The check as the tool runs it: from the file, reading what it needs.
        bool truncated = false;
        const double check = bench::median_ms(repeats, [&] { truncated |= bgrm_tool::is_truncated(file); });
        const double walk = bench::median_ms(repeats, [&] { truncated |= bgrm_tool::is_truncated(bytes.data(), bytes.size()); });
        const double decode = bench::median_ms(repeats, [&] { bgrm_tool::decode_with_stb(bytes.data(), bytes.size(), 3); });
        if (truncated) return 1;
        std::printf("| %s | %.2f | %.2f | %.3f | %.2f | %.1f | %.1f%% |\n", file.c_str(), megapixels, check, walk,
                    check / megapixels, decode, 100 * check / decode);
    }
    return 0;
}
