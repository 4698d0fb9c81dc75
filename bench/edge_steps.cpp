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

struct step {
    const char *name;
    std::function<void(const rgba_span &)> run;
};

rgba_span span_of(pixel_image &image) { return {image.pixels.data(), image.width, image.height}; }

bgrm_tool::trimap trimap_for(const rgba_span &rgba) {
    return bgrm_tool::trimap_of(rgba.view(), bgrm_tool::band_radius_for(rgba.width, rgba.height));
}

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
        {"trimap", [](const rgba_span &rgba) { (void)trimap_for(rgba); }},
        {"matting", [](const rgba_span &rgba) { bgrm_tool::matte_unknown_band(rgba, trimap_for(rgba)); }},
        {"colours", [](const rgba_span &rgba) { bgrm_tool::estimate_foreground_colours(rgba); }},
    };
    std::printf("%zu cut-outs, %.2f MP, median of %d\n%-10s %10s %10s\n", cutouts.size(), megapixels, repeats,
                "step", "ms", "ms/MP");
    for (const step &s : steps) {
        double total_ms = 0;
        for (const pixel_image &cutout : cutouts) {
            total_ms += bench::median_ms(repeats, [&] {
                pixel_image copy = cutout;
                s.run(span_of(copy));
            });
        }
        std::printf("%-10s %10.1f %10.1f\n", s.name, total_ms, total_ms / megapixels);
    }
    return 0;
}
