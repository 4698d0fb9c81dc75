// SPDX-License-Identifier: MIT
// What --refine and --decontaminate cost on the library's cut-outs: the
// trimap, the band's matting and the edge colours, each timed on its own
// copy of each cut-out. Prints, per step, the median milliseconds summed
// over the files and that sum per megapixel.
//
// usage: bgrm_bench_edges REPEATS CUTOUT.png...
//   CUTOUT.png  results of the library (RGBA PNG), the model's alpha intact
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "band_matting.h"
#include "foreground_colours.h"
#include "png_files.h"
#include "timing.h"
#include "trimap.h"

namespace {

using bgrm_tool::pixel_image;
using bgrm_tool::rgba_span;

rgba_span span_of(pixel_image &image) { return {image.pixels.data(), image.width, image.height}; }

bgrm_tool::trimap trimap_for(const rgba_span &rgba) {
    return bgrm_tool::trimap_of(rgba.view(), bgrm_tool::band_radius_for(rgba.width, rgba.height));
}

// A step on a fresh copy of a cut-out; only the step itself is timed (the
// matting's trimap is made before, as --refine makes it).
struct step {
    const char *name;
    std::function<void(const rgba_span &, bench::stopwatch &)> run;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bgrm_bench_edges REPEATS CUTOUT.png...\n");
        return 2;
    }
    const int repeats = std::max(1, std::atoi(argv[1]));
    std::vector<pixel_image> cutouts;
    double megapixels = 0;
    for (int i = 2; i < argc; ++i) {
        bgrm_tool::decoded_image d = bgrm_tool::read_rgba_png(argv[i]);
        if (!d.error.empty()) {
            std::fprintf(stderr, "bgrm_bench_edges: %s: %s\n", argv[i], d.error.c_str());
            return 1;
        }
        megapixels += double(d.image.width) * d.image.height / 1e6;
        cutouts.push_back(std::move(d.image));
    }
    const step steps[] = {
        {"trimap",
         [](const rgba_span &rgba, bench::stopwatch &sw) {
             sw.start();
             (void)trimap_for(rgba);
             sw.stop();
         }},
        {"matting",
         [](const rgba_span &rgba, bench::stopwatch &sw) {
             const bgrm_tool::trimap labels = trimap_for(rgba);
             sw.start();
             bgrm_tool::matte_unknown_band(rgba, labels);
             sw.stop();
         }},
        {"colours",
         [](const rgba_span &rgba, bench::stopwatch &sw) {
             sw.start();
             bgrm_tool::estimate_foreground_colours(rgba);
             sw.stop();
         }},
    };
    std::printf("%zu cut-outs, %.2f MP, median of %d\n%-10s %10s %10s\n", cutouts.size(), megapixels, repeats,
                "step", "ms", "ms/MP");
    for (const step &s : steps) {
        double total_ms = 0;
        for (const pixel_image &cutout : cutouts) {
            total_ms += 1000 * bench::measure(repeats, [&](bench::stopwatch &sw) {
                                   pixel_image copy = cutout;
                                   s.run(span_of(copy), sw);
                               }).median();
        }
        std::printf("%-10s %10.1f %10.1f\n", s.name, total_ms, total_ms / megapixels);
    }
    return 0;
}
