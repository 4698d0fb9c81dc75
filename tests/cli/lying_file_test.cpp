// SPDX-License-Identifier: MIT
// What a file can make bgrm do, one table per class: files cut short at
// several points, HEIF files whose header says less than their codec makes,
// and huge or sparse files that must be read in bounded memory. bgrm runs as
// a user runs it; peak memory is measured by GNU time, bgrm's parent, so the
// figure is bgrm's own and not this test's.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cli_fixture.h"
#include "format_images.h"

namespace fs = std::filesystem;

namespace cli_test {
namespace {

constexpr char k_gnu_time[] = "/usr/bin/time";
constexpr std::uint64_t k_gib = std::uint64_t(1) << 30;

struct measured_run {
    run_result result;
    long peak_kb = -1;
};

class LyingFileTest : public CliTest {
protected:
    // bgrm under GNU time, its address space held to limit when one is given.
    measured_run run_measured(const std::vector<std::string> &args, std::uint64_t limit = 0) const {
        measured_run measured;
        if (access(k_gnu_time, X_OK) != 0) {
            ADD_FAILURE() << k_gnu_time << " is missing (scripts/bootstrap.sh installs it)";
            return measured;
        }
        const std::string peak = path("peak.txt");
        launch_request launch;
        launch.exe = k_gnu_time;
        launch.args = {"-f", "%M", "-o", peak, BGRM_EXE, "-q", "-m", probe_model("red_plane.onnx")};
        launch.args.insert(launch.args.end(), args.begin(), args.end());
        launch.cwd = dir_;
        launch.address_space_bytes = limit;
        measured.result = run_tool(launch);
        std::ifstream in(peak);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) measured.peak_kb = std::stol(line);
        return measured;
    }
};

std::string failed_line(const std::string &file, const std::string &reason) {
    return "bgrm: FAILED " + file + ": " + reason;
}

bool has_line(const run_result &result, const std::string &line) {
    for (const std::string &l : result.err_lines())
        if (l == line) return true;
    return false;
}

// Every format stb reads, as the committed fuzzing seeds hold them, cut at a
// quarter, a half and nine tenths: each fails, with "truncated file" where
// the tool walks the format's structure, and with the library's refusal
// where stb itself refuses a short file (TGA, HDR, PIC). A TGA's footer and
// a GIF's trailer come after the pixels, so no cut here reaches them.
TEST_F(LyingFileTest, every_stb_format_cut_at_several_points_fails_with_its_reason) {
    struct row {
        const char *seed;
        bool structure_checked;
    };
    const row rows[] = {{"jpeg-baseline.jpg", true}, {"jpeg-progressive.jpg", true}, {"png-rgb8.png", true},
                        {"png-interlaced.png", true}, {"gif-palette.gif", true},     {"bmp-24.bmp", true},
                        {"psd-raw.psd", true},       {"psd-rle.psd", true},         {"ppm-p6.ppm", true},
                        {"pgm-p5-16.pgm", true},     {"tga-rgb.tga", false},        {"tga-rle.tga", false},
                        {"hdr-flat.hdr", false},     {"hdr-rle.hdr", false},        {"pic-mixed.pic", false}};
    std::vector<std::string> args{"-q", "-m", probe_model("red_plane.onnx"), "-d", "out"};
    std::vector<std::pair<std::string, bool>> cuts;
    for (const row &r : rows) {
        const std::string whole = read_file(std::string(BGRM_FUZZ_CORPUS) + "/" + r.seed);
        ASSERT_FALSE(whole.empty()) << r.seed;
        for (const int percent : {25, 50, 90}) {
            const fs::path seed(r.seed);
            const std::string name = seed.stem().string() + "-" + std::to_string(percent) + seed.extension().string();
            ASSERT_TRUE(write_bytes(path(name), whole.substr(0, whole.size() * std::size_t(percent) / 100)));
            args.push_back(name);
            cuts.emplace_back(name, r.structure_checked);
        }
    }

    const run_result result = run(args);

    EXPECT_EQ(result.status, 1) << describe(result);
    for (const auto &[name, structure_checked] : cuts) {
        const std::string reason = structure_checked ? "truncated file" : "Failed to load image: " + name;
        EXPECT_TRUE(has_line(result, failed_line(name, reason))) << name << "\n" << describe(result);
    }
    expect_summary(result, 0, int(cuts.size()));
}

TEST_F(LyingFileTest, a_cut_psd_is_processed_as_stb_reads_it_when_allowed) {
    const std::string whole = read_file(std::string(BGRM_FUZZ_CORPUS) + "/psd-raw.psd");
    ASSERT_TRUE(write_bytes(path("cut.psd"), whole.substr(0, whole.size() / 2)));

    const run_result result = run({"-q", "-m", probe_model("red_plane.onnx"), "--allow-truncated", "-o", "out.png",
                                   "cut.psd"});

    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(exists("out.png"));
}

// A uniform square, which the encoders make small and fast however large.
rgb grey_square(int side) {
    rgb image;
    image.width = image.height = side;
    image.pixels.assign(std::size_t(side) * side * 3, 0x80);
    return image;
}

// The HEIF's 'ispe' box made to say 64 x 64, whatever was coded.
void claim_64_by_64(const std::string &file) {
    std::string bytes = read_file(file);
    const std::size_t box = bytes.find("ispe");
    ASSERT_NE(box, std::string::npos);
    // After the box type: version and flags, then width and height, big-endian.
    bytes.replace(box + 8, 8, std::string("\0\0\0\x40\0\0\0\x40", 8));
    ASSERT_TRUE(write_bytes(file, bytes));
}

// What a run may take beyond its reference run (a refusal from the header,
// or the whole file processed): the reference varies with the machine's
// cores and libraries, the reading of a file must not add to it.
constexpr long k_margin_kb = 48 * 1024;

// A PNG whose header claims more than any limit here, refused from it.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
    std::string ihdr;
    for (const std::uint32_t field : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr += char((field >> shift) & 0xFF);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16) + ihdr + std::string(4, '\0');
}

// A HEIF's 'ispe' box gives a size the coded image need not keep to; libheif
// allocates what the codec says. The limit holds on the coded size, before
// anything is decoded: decoding a 4096 x 4096 image took 115 MB more than a
// refusal from the header.
TEST_F(LyingFileTest, a_heif_coded_larger_than_its_header_says_is_refused_before_it_is_decoded) {
    ASSERT_TRUE(write_bytes(path("claims.png"), png_claiming(4096, 4096)));
    const measured_run reference = run_measured({"--max-pixels", "1000000", "-o", "out.png", "claims.png"});
    ASSERT_EQ(reference.result.status, 1) << describe(reference.result);
    ASSERT_GT(reference.peak_kb, 0);
    for (const added_format format : {added_format::avif, added_format::heic}) {
        const std::string file = format == added_format::avif ? "lying.avif" : "lying.heic";
        SCOPED_TRACE(file);
        ASSERT_TRUE(write_heif(path(file), grey_square(4096), format, 1, 50));
        claim_64_by_64(path(file));

        const measured_run measured = run_measured({"--max-pixels", "1000000", "-o", "out.png", file});

        EXPECT_EQ(measured.result.status, 1) << describe(measured.result);
        EXPECT_TRUE(has_line(measured.result,
                             failed_line(file, "image is 4096 \u00d7 4096, larger than the limit of 1000000 pixels")))
            << describe(measured.result);
        EXPECT_LT(measured.peak_kb, reference.peak_kb + k_margin_kb) << "the reference took " << reference.peak_kb;
    }
}

// The first bytes of a real image, then a hole: the file is size bytes long
// and takes a few kilobytes of disk.
void write_sparse(const std::string &file, const std::string &start, std::uint64_t size) {
    ASSERT_TRUE(write_bytes(file, start));
    ASSERT_EQ(truncate(file.c_str(), off_t(size)), 0);
}

// Pixels no encoder can shrink much, so that 8 kB is a small part of the file.
rgb noise(int width, int height) {
    rgb image;
    image.width = width;
    image.height = height;
    std::uint32_t state = 12345;
    for (int i = 0; i < width * height * 3; ++i) {
        state = state * 1664525u + 1013904223u;
        image.pixels.push_back(std::uint8_t(state >> 24));
    }
    return image;
}

// Reading a file never takes more than its format needs for an image within
// the limit, however long the file is: the checks and decoders stream it (a
// read of the whole took 2.1 GB for 2 GB, and an 8 GB file under ulimit -v
// ended in std::bad_alloc).
TEST_F(LyingFileTest, huge_and_sparse_files_are_read_in_bounded_memory) {
    const rgb pixels = noise(200, 150);
    write_image(path("noise.png"), pixels);
    write_jpeg(path("noise.jpg"), pixels);
    ASSERT_TRUE(write_webp(path("noise.webp"), pixels, 90.0f));
    // Each file whole, as the run it may take no more than.
    const measured_run reference = run_measured({"-d", "whole", "noise.png", "noise.jpg", "noise.webp"});
    ASSERT_EQ(reference.result.status, 0) << describe(reference.result);
    ASSERT_GT(reference.peak_kb, 0);
    const auto first_8k = [&](const char *file) { return read_file(path(file)).substr(0, 8192); };
    struct row {
        const char *file;
        std::string start;
        std::uint64_t size, address_space;
        const char *reason;  // nullptr: the decoder takes the zeros for data
    };
    // The PNG's one IDAT chunk goes on into the zeros, which no zlib stream
    // holds: damage, not an early end. A JPEG's scan ends at a marker,
    // and zeros hold none.
    const row rows[] = {
        {"sparse.png", first_8k("noise.png"), 2 * k_gib, 0, "Failed to load image: sparse.png"},
        {"sparse.jpg", first_8k("noise.jpg"), 2 * k_gib, 0, "truncated file"},
        {"sparse.webp", first_8k("noise.webp"), 2 * k_gib, 0, nullptr},
        {"huge.jpg", first_8k("noise.jpg"), 8 * k_gib, 2 * k_gib, "truncated file"},
        {"huge.png", first_8k("noise.png"), 8 * k_gib, 2 * k_gib, "Failed to load image: huge.png"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer reserves terabytes of shadow memory, which no
        // address-space limit leaves room for.
        if (r.address_space != 0) continue;
#endif
        write_sparse(path(r.file), r.start, r.size);

        const measured_run measured = run_measured({"-o", "out.png", r.file}, r.address_space);

        ASSERT_TRUE(measured.result.exited) << describe(measured.result);
        if (r.reason) {
            EXPECT_EQ(measured.result.status, 1) << describe(measured.result);
            EXPECT_TRUE(has_line(measured.result, failed_line(r.file, r.reason))) << describe(measured.result);
        } else {
            EXPECT_LE(measured.result.status, 1) << describe(measured.result);
        }
        EXPECT_EQ(measured.result.err.find("bad_alloc"), std::string::npos) << describe(measured.result);
        EXPECT_LT(measured.peak_kb, reference.peak_kb + k_margin_kb) << "the reference took " << reference.peak_kb;
        fs::remove(path(r.file));
    }
}

}  // namespace
}  // namespace cli_test
