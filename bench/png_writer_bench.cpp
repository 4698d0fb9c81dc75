// SPDX-License-Identifier: MIT
#include "png_writer_bench.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include "output_file.h"
#include "peak_memory.h"
#include "report.h"
#include "write_output.h"

namespace bench {
namespace {

// What the library did before it had its own writer.
bool stb_write(const std::string &path, int w, int h, const uint8_t *rgb, const uint8_t *alpha) {
    // Both factors are widened to size_t before the product, so a large image's pixel count is not
    // computed in int. The allocation and the composing happen inside this function, so they count
    // in the time and peak measured for stb.
    const size_t pixels = size_t(w) * size_t(h);
    auto *rgba = static_cast<uint8_t *>(malloc(pixels * 4));
    if (rgba == nullptr) return false;
    bgrm::compose_rgba(rgb, alpha, pixels, rgba);
    const bool ok = stbi_write_png(path.c_str(), w, h, 4, rgba, w * 4) != 0;
    free(rgba);
    return ok;
}

// Takes the same parameters as stb_write, so the timed runs and the measuring child can swap one
// for the other. The colour and alpha planes are handed over separately, with no RGBA buffer built
// here.
bool library_write(const std::string &path, int w, int h, const uint8_t *rgb, const uint8_t *alpha) {
    return bgrm::write_png_file(path.c_str(), bgrm::png_image{w, h, rgb, alpha});
}


// The rise of the peak resident size over one encoding, in a fresh process
// that first decodes the input and reads the alpha plane; -1 when it cannot
// be measured.
double peak_of(const char *writer_name, const std::string &input_png, const std::string &alpha_file,
               const std::string &path) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's stdout becomes the write end of the pipe, so the figure writer_peak_child
        // prints arrives in the parent. Descriptor 1 stays open across the exec; the two original
        // descriptors are no longer needed.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // Running the same executable again gives the child a new address space, so memory the
        // bench has already used does not count in its figures. The arguments after the flag
        // follow the parameter order of writer_peak_child.
        execl("/proc/self/exe", "bgrm_bench", "--writer-peak-child", writer_name, input_png.c_str(),
              alpha_file.c_str(), path.c_str(), static_cast<char *>(nullptr));
        // Reached only when the exec fails. _exit leaves the stdio buffers copied from the parent
        // unflushed, and the non-zero status makes the parent return -1.
        _exit(127);
    }
    // The parent must drop its own write end before reading; otherwise a child that ends without
    // printing would never produce an end of file and the read would block.
    close(fds[1]);
    char text[64] = {};
    // One byte less than the buffer is read, so the zero-filled array stays a terminated string
    // for sscanf.
    const ssize_t got = read(fds[0], text, sizeof text - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long rise = -1;
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || sscanf(text, "%ld", &rise) != 1) return -1;
    // The child reports KiB and the row holds bytes: 2048 becomes 2097152.
    return double(rise) * 1024;
}

bool write_file(const std::string &path, const uint8_t *bytes, size_t count) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(bytes, 1, count, f) == count;
    // fclose comes first in the expression, so the file is closed even after a short write, and an
    // error while flushing the last bytes also counts as failure.
    return (fclose(f) == 0) && ok;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

bool writer_pass(const std::string &work, int repeats, const std::string &input_png, const image_size &size,
                 const uint8_t *rgb, const uint8_t *alpha, writer_row *row) {
    const int w = size.width, h = size.height;
    const std::string stb_path = work + "/writer-stb-" + size.label + ".png";
    const std::string library_path = work + "/writer-library-" + size.label + ".png";
    const std::string alpha_file = work + "/alpha-" + size.label + ".raw";
    // The child cannot see this process's memory, so the alpha plane goes through a raw file of
    // exactly w * h bytes, without a header.
    if (!write_file(alpha_file, alpha, size_t(w) * size_t(h))) {
        printf("bench: cannot write %s\n", alpha_file.c_str());
        return false;
    }
    bool ok = true;
    row->size = size;
    row->stb = measure(repeats, [&](stopwatch &sw) {
        sw.start();
        // The write stands before "&& ok", so a failure in one run does not skip the work in later
        // runs, yet it is still remembered at the end.
        ok = stb_write(stb_path, w, h, rgb, alpha) && ok;
        sw.stop();
    });
    row->library = measure(repeats, [&](stopwatch &sw) {
        sw.start();
        ok = library_write(library_path, w, h, rgb, alpha) && ok;
        sw.stop();
    });
    // The children write to the same paths as the timed runs, so the files read and compared below
    // are the ones the children left.
    row->stb_peak_bytes = peak_of("stb", input_png, alpha_file, stb_path);
    row->library_peak_bytes = peak_of("library", input_png, alpha_file, library_path);
    if (!ok || row->stb_peak_bytes < 0 || row->library_peak_bytes < 0) {
        printf("bench: the PNG writers failed at %s MP\n", size.label.c_str());
        return false;
    }
    const std::string stb_file = read_file(stb_path);
    row->png_bytes = stb_file.size();
    // read_file returns an empty string for a file it cannot open, so without the first test two
    // unreadable files would compare as identical.
    row->identical = !stb_file.empty() && stb_file == read_file(library_path);
    return true;
}

int writer_peak_child(const char *writer_name, const char *input_png, const char *alpha_file,
                      const char *path) {
    int w = 0, h = 0, c = 0;
    uint8_t *rgb = stbi_load(input_png, &w, &h, &c, 3);
    std::vector<uint8_t> alpha(size_t(w) * size_t(h));
    FILE *f = fopen(alpha_file, "rb");
    const bool loaded = rgb && f && fread(alpha.data(), 1, alpha.size(), f) == alpha.size();
    if (f) fclose(f);
    // The peak is reset only after the input is decoded and the alpha plane read, so the decoder's
    // own working memory does not count.
    if (!loaded || !reset_peak()) return 1;
    // The baseline is the resident size with both inputs already held. VmHWM below keeps its
    // maximum even though stb_write has freed its RGBA buffer by then. With 50000 before and a
    // peak of 90000, the child prints 40000.
    const long before = status_kib("VmRSS");
    const bool stb = strcmp(writer_name, "stb") == 0;
    const bool ok = stb ? stb_write(path, w, h, rgb, alpha.data()) : library_write(path, w, h, rgb, alpha.data());
    const long peak = status_kib("VmHWM");
    stbi_image_free(rgb);
    if (!ok) return 1;
    printf("%ld\n", peak - before);
    return 0;
}

void report_writers(const std::string &results, const std::vector<writer_row> &rows_in) {
    text_row header = {"size", "stbi_write_png ms", "library ms", "speed-up", "stb peak MiB",
                       "library peak MiB", "PNG MiB", "same bytes"};
    std::vector<text_row> rows;
    csv_file csv(results + "/writer.csv",
                 {"megapixels", "width", "height", "runs", "stb_median_ms", "library_median_ms",
                  "stb_peak_bytes", "library_peak_bytes", "png_bytes", "identical"});
    for (const writer_row &r : rows_in) {
        char speedup[32];
        // Above 1 means the library is faster: medians of 0.3 s and 0.1 s give "3.0".
        snprintf(speedup, sizeof speedup, "%.1f", r.stb.median() / r.library.median());
        rows.push_back({r.size.label + " MP", format_number(r.stb.median() * 1e3),
                        format_number(r.library.median() * 1e3), speedup, format_mib(r.stb_peak_bytes),
                        format_mib(r.library_peak_bytes), format_mib(double(r.png_bytes)),
                        r.identical ? "yes" : "NO"});
        // The cells must stay in the order of the header given to csv above, since position alone
        // ties them together. The run count comes from the library samples; both writers are
        // measured with the same repeats.
        csv.add({r.size.label, std::to_string(r.size.width), std::to_string(r.size.height),
                 std::to_string(r.library.count()), format_number(r.stb.median() * 1e3),
                 format_number(r.library.median() * 1e3), std::to_string(long(r.stb_peak_bytes)),
                 std::to_string(long(r.library_peak_bytes)), std::to_string(r.png_bytes),
                 r.identical ? "1" : "0"});
    }
    printf("The PNG writers on the image and alpha plane a call writes, into a file: stbi_write_png\n"
           "(after composing the RGBA image it takes, as the library did) and the library's own\n"
           "writer; the peak is the rise of the resident size over one encoding, in a fresh process\n"
           "that holds the decoded image and the alpha plane before it starts.\n\n");
    print_table(header, rows);
}

}  // namespace bench
