// SPDX-License-Identifier: MIT
// What the bgrm tool's own steps cost around the library call: reading the
// library's cut-out back and making the --mask, --background, JPEG and
// --clear-transparent outputs from it, and the lossless upright copy of a
// turned JPEG. The PNG steps are
// timed with the tool's encoder and reader (libdeflate) and, for comparison,
// with stb's, which the tool used before. Prints one table, in milliseconds,
// milliseconds per megapixel (medians) and the files' sizes.
//
// usage: bgrm_bench_outputs CUTOUT.png TURNED.jpg WORKDIR [REPEATS]
//   CUTOUT.png  a result of the library (RGBA PNG)
//   TURNED.jpg  a JPEG with an EXIF Orientation other than 1
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "decoders.h"
#include "derived_outputs.h"
#include "byte_source.h"
#include "exif_orientation.h"
#include "file_bytes.h"
#include "image_job.h"
#include "image_writers.h"
#include "lossless_copy.h"
#include "png_files.h"
#include "timing.h"
#include "upright.h"

#include <stb_image_write.h>

namespace {

using bgrm_tool::pixel_view;

// One row of the table. The run functions in main capture its local variables by reference, so the
// steps must not outlive them. An empty file name leaves the size column blank.
struct step {
    const char *name;
    std::function<void()> run;
    double megapixels;  // of the image the step works on
    std::string file;   // the file it writes, whose size is shown
};

// Gives -1 both for an empty path and for a file that stat cannot find; the table shows either as
// an empty cell. The empty test comes first, so steps without an output never reach stat.
long file_size(const std::string &path) {
    struct stat s;
    return path.empty() || stat(path.c_str(), &s) != 0 ? -1 : long(s.st_size);
}

void stb_png(const std::string &path, const pixel_view &image) {
    // The last argument is the row stride in bytes, which takes the rows as tightly packed: a
    // 100-pixel RGB row is 300 bytes. stbi_write_png returns 0 on failure.
    if (!stbi_write_png(path.c_str(), image.width, image.height, image.channels, image.data,
                        image.width * image.channels)) {
        std::fprintf(stderr, "bgrm_bench_outputs: stb cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// An empty string means success, so a call's error can be passed in directly. Any other text ends
// the program with status 1, which lets the code after a check rely on its result.
void check(const std::string &error, const char *what) {
    if (error.empty()) return;
    std::fprintf(stderr, "bgrm_bench_outputs: %s: %s\n", what, error.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bgrm_bench_outputs CUTOUT.png TURNED.jpg WORKDIR [REPEATS]\n");
        return 2;
    }
    const std::string cutout_path = argv[1], turned_path = argv[2], work = argv[3];
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;

    // Four channels are requested, so the alpha needed by the mask, background and clearing steps
    // is there whatever the file stores.
    const bgrm_tool::stb_decoded cutout = bgrm_tool::decode_file_with_stb(cutout_path, 4);
    check(cutout.error, "the cut-out");
    const pixel_view rgba = cutout.view;
    const bgrm_tool::rgb_colour white;
    // The mask, the composed image and the cleared image are made once before timing, so that the
    // steps writing them measure the encoding alone.
    const bgrm_tool::pixel_image mask = bgrm_tool::mask_of(rgba);
    const bgrm_tool::pixel_image laid = bgrm_tool::over_background(rgba, white);
    bgrm_tool::pixel_image cleared(rgba.width, rgba.height, 4);
    // Clearing works in place through a span, so it gets its own copy of the pixels; rgba has to
    // stay as decoded for the other steps that read it.
    std::copy(rgba.data, rgba.data + cleared.pixels.size(), cleared.pixels.begin());
    const bgrm_tool::rgba_span cleared_span{cleared.pixels.data(), cleared.width, cleared.height};
    bgrm_tool::clear_under_transparent(cleared_span);

    std::vector<std::uint8_t> turned_bytes;
    std::string error;
    if (!bgrm_tool::read_file_bytes(turned_path, turned_bytes, error)) check(error, "the turned JPEG");
    const int orientation =
        bgrm_tool::jpeg_exif_orientation(bgrm_tool::memory_source(turned_bytes.data(), turned_bytes.size()));
    // An image that is already upright would leave the upright-copy step nothing to turn, so the
    // program stops here with a fixed message.
    if (orientation == bgrm_tool::k_upright) check("no EXIF Orientation other than 1", "the turned JPEG");

    const double megapixels = double(rgba.pixel_count()) / 1e6;
    // This decode only supplies the pixel count for the ms/MP column; the timed step reads and
    // decodes the file again for itself.
    const bgrm_tool::stb_decoded stored = bgrm_tool::decode_with_stb(turned_bytes.data(), turned_bytes.size(), 3);
    check(stored.error, "the turned JPEG");
    // The turned JPEG has its own size, so its step is divided by this figure and not by the
    // cut-out's megapixels.
    const double turned_megapixels = double(stored.view.pixel_count()) / 1e6;

    // The order matters: the second table picks its times from ms by index, 0 to 7. A step
    // inserted or moved among the first eight needs those indices changed too, while the
    // comparison steps after them can move freely.
    const std::vector<step> steps = {
        {"read the library's cut-out back (PNG decode, libdeflate)",
         [&] { check(bgrm_tool::read_rgba_png(cutout_path).error, "decode"); }, megapixels, ""},
        {"mask: take the alpha", [&] { bgrm_tool::mask_of(rgba); }, megapixels, ""},
        {"mask: write grey PNG (the tool's encoder)",
         [&] { check(bgrm_tool::write_png_image(work + "/mask.png", mask.view()), "PNG"); }, megapixels,
         work + "/mask.png"},
        {"background: compose over a colour", [&] { bgrm_tool::over_background(rgba, white); }, megapixels, ""},
        {"background: write RGB PNG (the tool's encoder)",
         [&] { check(bgrm_tool::write_png_image(work + "/bg.png", laid.view()), "PNG"); }, megapixels,
         work + "/bg.png"},
        {"background: write JPEG, quality 90",
         [&] { check(bgrm_tool::write_jpeg_image(work + "/bg.jpg", laid.view(), 90), "JPEG"); }, megapixels,
         work + "/bg.jpg"},
        {"clear-transparent: black under alpha 0", [&] { bgrm_tool::clear_under_transparent(cleared_span); },
         megapixels, ""},
        {"clear-transparent: write RGBA PNG (the tool's encoder)",
         [&] { check(bgrm_tool::write_png_image(work + "/cleared.png", cleared.view()), "PNG"); }, megapixels,
         work + "/cleared.png"},
        {"for comparison: read the cut-out back with stb",
         [&] { check(bgrm_tool::decode_file_with_stb(cutout_path, 4).error, "decode"); }, megapixels, ""},
        {"for comparison: grey PNG with stb_image_write", [&] { stb_png(work + "/mask-stb.png", mask.view()); },
         megapixels, work + "/mask-stb.png"},
        {"for comparison: RGB PNG with stb_image_write", [&] { stb_png(work + "/bg-stb.png", laid.view()); },
         megapixels, work + "/bg-stb.png"},
        {"for scale: RGBA PNG with the tool's encoder",
         [&] { check(bgrm_tool::write_png_image(work + "/rgba.png", rgba), "PNG"); }, megapixels,
         work + "/rgba.png"},
        {"upright copy: read, decode JPEG, turn, write PPM",
         [&] {
             // The bytes are read anew in each run although turned_bytes already holds them,
             // because reading the file is part of what this step measures. The orientation is
             // taken from outside, so finding it is not in the time.
             std::vector<std::uint8_t> bytes;
             std::string e;
             if (!bgrm_tool::read_file_bytes(turned_path, bytes, e)) check(e, "read");
             const bgrm_tool::stb_decoded stored = bgrm_tool::decode_with_stb(bytes.data(), bytes.size(), 3);
             check(stored.error, "decode");
             check(bgrm_tool::write_ppm(work + "/upright.ppm", bgrm_tool::turn_upright(stored.view, orientation).view()),
                   "PPM");
         },
         turned_megapixels, ""},
    };

    std::printf("Tool steps on a %d x %d cut-out (%.1f MP; the library's PNG is %ld bytes), median of %d runs\n\n",
                rgba.width, rgba.height, megapixels, file_size(cutout_path), repeats);
    std::printf("| step | ms | ms/MP | file bytes |\n|---|---:|---:|---:|\n");
    std::vector<double> ms;
    for (const step &s : steps) {
        // median_ms calls the step once untimed before the recorded runs. The size is taken
        // afterwards, when the step has written its file.
        ms.push_back(bench::median_ms(repeats, s.run));
        const long bytes = file_size(s.file);
        // Dividing by the step's own megapixels makes images of different sizes comparable: 60 ms
        // on 12 MP is 5.0 ms/MP.
        std::printf("| %s | %.1f | %.1f | %s |\n", s.name, ms.back(), ms.back() / s.megapixels,
                    bytes < 0 ? "" : std::to_string(bytes).c_str());
    }
    // What each output adds to a run, against the plain cut-out that the
    // library writes straight to its place.
    const double read_back = ms[0];
    // Each total is the sum of separate medians: reading the cut-out back, making the new pixels,
    // then encoding them. With 80 ms for reading, 5 ms for the mask and 60 ms for its PNG, --mask
    // adds 145 ms. The two background outputs share the composing time ms[3] and differ only in
    // the encoder.
    const struct {
        const char *name;
        double total;
    } outputs[] = {{"--mask (grey PNG)", read_back + ms[1] + ms[2]},
                   {"--background, PNG", read_back + ms[3] + ms[4]},
                   {"--background or -o *.jpg, JPEG", read_back + ms[3] + ms[5]},
                   {"--clear-transparent (RGBA PNG)", read_back + ms[6] + ms[7]}};
    std::printf("\n| output | added ms | added ms/MP |\n|---|---:|---:|\n");
    // All four outputs come from the cut-out, so its megapixels are the divisor for each; 145 ms
    // on 12 MP prints as 12.1.
    for (const auto &o : outputs) std::printf("| %s | %.1f | %.1f |\n", o.name, o.total, o.total / megapixels);
    return 0;
}
