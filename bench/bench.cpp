// SPDX-License-Identifier: MIT
// Where the time and the memory of one bgrm_process call go: whole calls with
// the default model and with a trivial probe model (so the model's cost can be
// told apart from the library's), each stage on its own, the peak resident
// memory of a call against what the design holds, and the PNG writer's deflate
// against zlib and libdeflate.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <bgrm.h>
#include <stb_image.h>
#include <stb_image_resize2.h>
#include <stb_image_write.h>

#include "constants.h"
#include "output_file.h"
#include "prepare_input.h"
#include "run_model.h"
#include "runtime.h"
#include "write_output.h"

#include "inputs.h"
#include "peak_memory.h"
#include "png_deflate.h"
#include "png_writer_bench.h"
#include "report.h"
#include "timing.h"

// Defined by the bench's own stb_image_write unit; the header declares them
// only inside its implementation section.
extern "C" unsigned char *stbi_zlib_compress(unsigned char *data, int data_len, int *out_len,
                                             int quality);
// The returned buffer belongs to the caller: deflate_pass copies the bytes out and then releases
// it with free.
extern "C" unsigned char *stbi_write_png_to_mem(const unsigned char *pixels, int stride_bytes, int x,
                                                int y, int n, int *out_len);

namespace bench {
namespace {

// The caller picks the stream: parse_options sends the text to standard output for --help, and to
// standard error when a required option is empty or a repeat count is below 1.
void usage(FILE *out) {
    fprintf(out,
            "usage: bgrm_bench --model FILE --probe FILE --photo FILE --work DIR --results DIR\n"
            "                  [--sizes LIST] [--repeats N] [--deflate-sizes LIST] [--deflate-repeats N]\n"
            "                  [--kernels-only] [--writers-only]\n"
            "\n"
            "  --model FILE          the default model (the one a user runs)\n"
            "  --probe FILE          a trivial model (red_plane.onnx from the test models)\n"
            "  --photo FILE          the photo the inputs are made from (astronaut.png)\n"
            "  --work DIR            where the inputs are cached and the outputs written\n"
            "  --results DIR         where the CSV files go\n"
            "  --sizes LIST          megapixel sizes, of 0.3,2,12,24 (default: all)\n"
            "  --repeats N           timed runs per figure, medians quoted (default 5)\n"
            "  --deflate-sizes LIST  sizes for the deflate comparison (default 2,12; 'none' skips it)\n"
            "  --deflate-repeats N   timed encodings per compressor (default 3)\n"
            "  --kernels-only        only the library's own kernels on warm buffers (quick)\n"
            "  --writers-only        only the PNG writers, the library's against stbi_write_png\n"
            "  --inputs-only         only make the input images; print the JPEG files' paths\n"
            "                        (needs --photo, --work and --sizes alone)\n"
            "or:    bgrm_bench --resize-photo PHOTO OUT.jpg MEGAPIXELS [portrait]\n"
            "                        make one batch photo of about that size (kept if there)\n");
}

struct options {
    std::string model, probe, photo, work, results;
    std::vector<image_size> sizes = known_sizes();
    // Empty until parse_options fills in 2,12, which it does before it reads the arguments, so a
    // --deflate-sizes on the command line replaces that default.
    std::vector<image_size> deflate_sizes;
    int repeats = 5;
    int deflate_repeats = 3;
    bool kernels_only = false;
    bool writers_only = false;
    bool inputs_only = false;
};

// Replaces the list with the known sizes whose labels match exactly, in the order given: "12,2"
// yields 12 and then 2, and "2,2" yields the same size twice. An empty string yields an empty list
// and success. On an unknown label the list keeps what matched before it, so callers must give up
// on false rather than use it.
bool parse_sizes(const std::string &list, std::vector<image_size> *sizes) {
    sizes->clear();
    if (list == "none") return true;
    std::stringstream in(list);
    std::string label;
    while (std::getline(in, label, ',')) {
        bool found = false;
        for (const image_size &s : known_sizes())
            if (s.label == label) {
                sizes->push_back(s);
                found = true;
            }
        if (!found) {
            fprintf(stderr, "bench: unknown size '%s' (known: 0.3, 2, 12, 24)\n", label.c_str());
            return false;
        }
    }
    return true;
}

// Flags are compared first because they take no value and may stand last; every other option
// consumes the argument after it, whatever that looks like. When an option is repeated the later
// value wins, for the size lists too, since parse_sizes clears its target. False means the
// arguments cannot be used; --help ends the process here with status 0.
bool parse_options(int argc, char **argv, options *o) {
    if (!parse_sizes("2,12", &o->deflate_sizes)) return false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            exit(0);
        }
        if (arg == "--kernels-only") {
            o->kernels_only = true;
            continue;
        }
        if (arg == "--writers-only") {
            o->writers_only = true;
            continue;
        }
        if (arg == "--inputs-only") {
            o->inputs_only = true;
            continue;
        }
        // This test comes before the names are compared, so an unknown option in last place is
        // reported as lacking a value rather than as unknown.
        if (i + 1 >= argc) {
            fprintf(stderr, "bench: %s needs a value\n", arg.c_str());
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--model") o->model = value;
        else if (arg == "--probe") o->probe = value;
        else if (arg == "--photo") o->photo = value;
        else if (arg == "--work") o->work = value;
        else if (arg == "--results") o->results = value;
        else if (arg == "--sizes") { if (!parse_sizes(value, &o->sizes)) return false; }
        else if (arg == "--deflate-sizes") { if (!parse_sizes(value, &o->deflate_sizes)) return false; }
        else if (arg == "--repeats") o->repeats = atoi(value.c_str());
        else if (arg == "--deflate-repeats") o->deflate_repeats = atoi(value.c_str());
        else {
            fprintf(stderr, "bench: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    // Making the inputs loads no model and writes no CSV file, so the model, probe and results
    // options may stay empty in this mode.
    if (o->inputs_only) return !o->photo.empty() && !o->work.empty();
    // atoi turns text that does not start with a number into 0, so the tests against 1 reject
    // "--repeats abc" as well as "--repeats 0". With at least one run per figure, the medians have
    // something to work on.
    if (o->model.empty() || o->probe.empty() || o->photo.empty() || o->work.empty() ||
        o->results.empty() || o->repeats < 1 || o->deflate_repeats < 1) {
        usage(stderr);
        return false;
    }
    return true;
}

// The library reports progress on standard error; while it runs under the
// bench that goes to /dev/null so the tables stay readable.
class quiet_stderr {
public:
    // The swap is made on descriptor 2 itself, so it covers whatever in the process writes there,
    // through stdio or not, until the object goes out of scope. The bench's own messages use
    // printf and still appear.
    quiet_stderr() : saved_(dup(2)) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        // After dup2, descriptor 2 refers to /dev/null by itself, so the first descriptor is no
        // longer needed and would leak if kept.
        close(null);
    }
    ~quiet_stderr() {
        // dup2 closes the /dev/null descriptor and puts the original back in one step; after that
        // the saved duplicate can go.
        dup2(saved_, 2);
        close(saved_);
    }
    // Two copies would both restore and close the same saved descriptor, and the second close
    // could hit an unrelated file that had since been given that number.
    quiet_stderr(const quiet_stderr &) = delete;
    quiet_stderr &operator=(const quiet_stderr &) = delete;

private:
    int saved_;
};

// Must succeed before anything touches bgrm::g_session, as session_names and run_session do. The
// library's session is global, so run pairs each successful load with bgrm_shutdown before it
// loads the next model.
bool init_model(const std::string &path) {
    int rc;
    {
        // The inner scope limits the redirection to the load itself, so standard error is back
        // before the result is looked at.
        quiet_stderr quiet;
        rc = bgrm_init(path.c_str());
    }
    if (rc != 0) printf("bench: bgrm_init(%s): %s\n", path.c_str(), bgrm_get_error());
    return rc == 0;
}

// ---- results ------------------------------------------------------------------

namespace stage {
// These strings are map keys in figures, row labels in the tables and values in the CSV files all
// at once, so rewording one also changes the CSV output. They must stay distinct, or two stages
// would share one set of samples.
constexpr const char *decode_jpeg = "decode (stbi_load), JPEG";
constexpr const char *decode_png = "decode (stbi_load), PNG";
constexpr const char *resize = "resize to 320x320";
constexpr const char *normalise = "normalise";
constexpr const char *run_default = "Run, default model";
constexpr const char *run_probe = "Run, probe model";
constexpr const char *scan = "min-max scan";
constexpr const char *quantise = "quantise";
constexpr const char *mask_resize = "mask resize to image";
constexpr const char *compose = "compose RGBA (part of PNG write)";
constexpr const char *png_write = "PNG write";
constexpr const char *call_jpeg = "call, JPEG, default model";
constexpr const char *call_png = "call, PNG, default model";
constexpr const char *call_jpeg_probe = "call, JPEG, probe model";
constexpr const char *call_png_probe = "call, PNG, probe model";
}  // namespace stage

// The stages of one call on a JPEG input, in the order the call runs them.
// Composing RGBA is timed on its own (the whole image at once) but is part of
// the PNG write, which composes each row as it filters it.
const char *const k_call_stages[] = {stage::decode_jpeg, stage::resize,   stage::normalise,
                                     stage::run_default, stage::scan,     stage::quantise,
                                     stage::mask_resize, stage::png_write};

// The call a stage's share is taken of.
const char *share_of(const std::string &name) {
    // The comparisons are on text, since name is a std::string. Every stage not named here,
    // composing RGBA included, falls through to the JPEG call with the default model.
    if (name == stage::decode_png) return stage::call_png;
    if (name == stage::run_probe) return stage::call_jpeg_probe;
    return stage::call_jpeg;
}

struct figures {
    // Here normalise, scan, quantise and compose are timed with a fresh buffer per run; the
    // kernels map holds the same four names timed on reused buffers. The two must not be mixed.
    std::map<std::string, std::map<std::string, samples>> times;  // name -> size label -> runs
    std::map<std::string, std::map<std::string, samples>> kernels;
    // Filled under "default" and "probe" as each model is run, and read back by run when it calls
    // measure_peak, so the model passes have to come before the memory pass.
    std::map<std::string, size_t> mask_elements;  // model -> elements of its mask

    // Returns 0 for a stage or size that was not timed. It uses find because the maps are const
    // here and a lookup must not add empty entries; callers that divide by the result have to
    // allow for 0.
    double median(const std::string &name, const std::string &size) const {
        auto i = times.find(name);
        if (i == times.end()) return 0;
        auto j = i->second.find(size);
        return j == i->second.end() ? 0 : j->second.median();
    }
};

struct memory_row {
    image_size size{};
    std::string model;
    std::string format;
    // The expected peak worked out from the image size by measure_peak, as opposed to the kernel's
    // counters below.
    long long design_bytes = 0;
    long long png_bytes = 0;
    // Index 0 is the first call in the child process and index 1 the second. The resident size is
    // read just before the call, so the peak minus this value is what the call added.
    long rss_before_kib[2] = {0, 0};
    long hwm_kib[2] = {0, 0};
};

struct deflate_row {
    deflate_row(const image_size &s, const std::string &c, int l) : size(s), codec(c), level(l) {}
    image_size size;
    std::string codec;
    int level;
    samples total;
    // Stays without samples in the row for the library's own encoder, whose deflate is not timed
    // apart; report_deflate recognises that row by this being empty.
    samples deflate;
    size_t bytes = 0;
    // Tells whether the file decodes to the same pixels, not whether its bytes match another
    // encoder's; different compressors give different bytes for the same image.
    bool identical = false;
};

// ---- one stage at a time --------------------------------------------------------

bool ort_ok(OrtStatus *status) {
    // ONNX Runtime returns null for success and otherwise a status the caller owns. The message
    // lives inside that status, so it has to be printed before the release.
    if (status == nullptr) return true;
    printf("bench: ONNX Runtime error: %s\n", bgrm::g_ort->GetErrorMessage(status));
    bgrm::g_ort->ReleaseStatus(status);
    return false;
}

// The model's first input and output names, asked once for all the runs of a
// stage measurement (the library asks for them on every call).
class session_names {
public:
    // Needs a session made by bgrm_init. If the second query fails, ok() is false, but the first
    // name is still held and the destructor frees it.
    session_names() {
        ok_ = ort_ok(bgrm::g_ort->SessionGetInputName(bgrm::g_session, 0, bgrm::g_allocator, &input_)) &&
              ort_ok(bgrm::g_ort->SessionGetOutputName(bgrm::g_session, 0, bgrm::g_allocator, &output_));
    }
    ~session_names() {
        // The names were allocated through this allocator and must go back to it, not to free. The
        // pointers from input() and output() die with this object, so it has to outlive each
        // run_session that uses it.
        if (input_) bgrm::g_allocator->Free(bgrm::g_allocator, input_);
        if (output_) bgrm::g_allocator->Free(bgrm::g_allocator, output_);
    }
    session_names(const session_names &) = delete;
    session_names &operator=(const session_names &) = delete;
    bool ok() const { return ok_; }
    const char *input() const { return input_; }
    const char *output() const { return output_; }

private:
    char *input_ = nullptr;
    char *output_ = nullptr;
    bool ok_ = false;
};

// Runs the session once on the planes, timing the Run call alone; the mask
// (its last two dimensions' worth of values) is copied out.
bool run_session(const session_names &names, float *planes, stopwatch &sw, std::vector<float> *mask,
                 bgrm::mask_size *size) {
    // The planes must hold k_input_bytes. The stopwatch covers Run only, so making the tensor,
    // checking the shape and copying the mask are left out of the figure. On false, mask and size
    // must not be relied on.
    const OrtApi *ort = bgrm::g_ort;
    const int64_t shape[] = {1, bgrm::k_model_channels, bgrm::k_model_side, bgrm::k_model_side};
    OrtValue *input = nullptr;
    // The tensor wraps the caller's buffer without copying it, so the planes must stay alive and
    // unchanged until the input value is released at the end.
    if (!ort_ok(ort->CreateTensorWithDataAsOrtValue(bgrm::g_memory_info, planes, bgrm::k_input_bytes,
                                                    shape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                    &input)))
        return false;
    const char *input_names[] = {names.input()};
    const char *output_names[] = {names.output()};
    const OrtValue *inputs[] = {input};
    // Left null so that the runtime allocates the output itself; the value then has to be released
    // here.
    OrtValue *output = nullptr;
    sw.start();
    bool ok = ort_ok(ort->Run(bgrm::g_session, nullptr, input_names, inputs, 1, output_names, 1, &output));
    // Stopped whether or not Run succeeded, so the stopwatch is never left running on a failure.
    sw.stop();
    OrtTensorTypeAndShapeInfo *info = nullptr;
    size_t rank = 0;
    std::vector<int64_t> dims;
    void *data = nullptr;
    // Each step runs only if the ones before it succeeded, so after a failed Run the null output
    // is not passed on.
    ok = ok && ort_ok(ort->GetTensorTypeAndShape(output, &info)) &&
         ort_ok(ort->GetDimensionsCount(info, &rank));
    if (ok) {
        // GetDimensions writes into an array the caller provides, hence the separate query for the
        // rank first. check_output_shape returns null when the shape is acceptable and fills in
        // the mask's height and width.
        dims.resize(rank);
        ok = ort_ok(ort->GetDimensions(info, dims.data(), rank)) &&
             ort_ok(ort->GetTensorMutableData(output, &data)) &&
             bgrm::check_output_shape(dims.data(), rank, size) == nullptr;
    }
    if (ok) {
        const float *values = static_cast<const float *>(data);
        // The values sit in the output tensor's own storage, so they must be copied before
        // ReleaseValue below. A 320 x 320 mask, for example, copies 102400 floats. The sides are
        // widened before multiplying so that the product is not computed in a narrower type.
        mask->assign(values, values + size_t(size->height) * size_t(size->width));
    }
    // Success and failure both come through here; the null tests cover the objects that an earlier
    // failure kept from being made.
    if (info) ort->ReleaseTensorTypeAndShapeInfo(info);
    if (output) ort->ReleaseValue(output);
    ort->ReleaseValue(input);
    return ok;
}

// Times whole calls including file reading and writing. A failed call does not stop the loop and
// its time stays among the samples, so the result counts only while *ok is true. *ok is cleared on
// failure but never set, which lets a caller pass one flag through several of these.
samples time_calls(const std::string &input, const std::string &output, int repeats, bool *ok) {
    std::string failure;
    samples s;
    {
        quiet_stderr quiet;
        s = measure(repeats, [&](stopwatch &sw) {
            sw.start();
            const int rc = bgrm_process(input.c_str(), output.c_str());
            sw.stop();
            // Only the first failure's message is kept, as a copy in a std::string, so the calls
            // that follow cannot replace it before it is printed.
            if (rc != 0 && failure.empty()) failure = bgrm_get_error();
        });
    }
    if (!failure.empty()) {
        printf("bench: bgrm_process(%s): %s\n", input.c_str(), failure.c_str());
        *ok = false;
    }
    return s;
}

// Must not be copied, since both copies would free the same pixels; call_data contains one, so it
// is passed by reference or pointer. A failed decode leaves the pointer null, which
// stbi_image_free accepts.
struct stb_pixels {
    unsigned char *data = nullptr;
    ~stb_pixels() { stbi_image_free(data); }
};

// What one call computes for an input, stage by stage, made once with the
// library's own kernels so that every stage can then be timed on real data.
struct call_data {
    int width = 0, height = 0;
    stb_pixels image;
    // The 8-bit RGB copy at the model's input size; normalise_planes turns it into the float
    // planes below, which run_session feeds to the model.
    std::vector<uint8_t> resized;
    std::vector<float> planes;
    // The mask at the model's own output resolution, given by mask_size. Only alpha and rgba below
    // are at the image's resolution.
    std::vector<float> mask;
    bgrm::mask_size mask_size{};
    bgrm::mask_range range{};
    // quantised has one byte per mask element, alpha one byte per image pixel, and rgba four bytes
    // per image pixel.
    std::vector<uint8_t> quantised, alpha, rgba;
    // Widened before multiplying, so the byte counts built on it, such as pixels() * 4, are worked
    // out in size_t. A 4000 x 3000 image gives 12000000 pixels and 48000000 bytes of RGBA.
    size_t pixels() const { return size_t(width) * size_t(height); }
};

// Runs the pipeline once on the decoded PNG input with the session bgrm_init made.
bool compute_call_data(const input_files &in, call_data *d) {
    // Each step reads what the one before it wrote, so the order is fixed: decode, shrink,
    // normalise, run, scan, quantise, enlarge, compose. It works with whichever model is loaded,
    // so the mask data has to be computed again after the model changes. On false the struct is
    // only partly filled.
    int c = 0;
    // Asking for 3 channels makes the pixels tightly packed RGB whatever the file holds, which the
    // w * 3 strides rely on. The file's own channel count goes to c and is not used.
    d->image.data = stbi_load(in.png.c_str(), &d->width, &d->height, &c, 3);
    if (d->image.data == nullptr) {
        printf("bench: cannot decode %s\n", in.png.c_str());
        return false;
    }
    const int w = d->width, h = d->height;
    d->resized.resize(bgrm::k_resized_bytes);
    d->planes.resize(bgrm::k_input_values);
    stbir_resize_uint8_linear(d->image.data, w, h, w * 3, d->resized.data(), bgrm::k_model_side,
                              bgrm::k_model_side, bgrm::k_resized_stride, STBIR_RGB);
    bgrm::normalise_planes(d->resized.data(), d->planes.data());
    session_names names;
    stopwatch unused;
    // run_session insists on a stopwatch; this run only produces data, so its time is dropped.
    if (!names.ok() || !run_session(names, d->planes.data(), unused, &d->mask, &d->mask_size))
        return false;
    // The range must come from this very mask, because quantise_mask scales the values by it.
    d->range = bgrm::scan_mask(d->mask.data(), d->mask.size());
    d->quantised.resize(d->mask.size());
    bgrm::quantise_mask(d->mask.data(), d->mask.size(), d->range, d->quantised.data());
    d->alpha.resize(d->pixels());
    // One channel with a stride equal to the width on both sides: the small mask is stretched
    // straight to the image's width and height, one alpha byte per pixel.
    stbir_resize_uint8_linear(d->quantised.data(), d->mask_size.width, d->mask_size.height,
                              d->mask_size.width, d->alpha.data(), w, h, w, STBIR_1CHANNEL);
    d->rgba.resize(d->pixels() * 4);
    bgrm::compose_rgba(d->image.data, d->alpha.data(), d->pixels(), d->rgba.data());
    return true;
}

// The library's own kernels on warm buffers: what a change to them moves.
void time_kernels(const options &o, call_data &d, const std::string &label, figures *f) {
    // The kernels write back into the buffers they were first computed into, from the same inputs,
    // so the contents of d come out unchanged and the later passes can go on using it.
    auto &k = f->kernels;
    const int n = o.repeats;
    k[stage::normalise][label] = measure(n, [&](stopwatch &sw) {
        sw.start();
        bgrm::normalise_planes(d.resized.data(), d.planes.data());
        sw.stop();
    }, 0.1, 1000);
    // Storing the result in a volatile keeps it in use, so the compiler cannot drop the scan as
    // having no effect. The store comes after the stop and costs the figure nothing.
    volatile float sink = 0;
    k[stage::scan][label] = measure(n, [&](stopwatch &sw) {
        sw.start();
        const bgrm::mask_range r = bgrm::scan_mask(d.mask.data(), d.mask.size());
        sw.stop();
        sink = r.range;
    }, 0.1, 1000);
    k[stage::quantise][label] = measure(n, [&](stopwatch &sw) {
        sw.start();
        bgrm::quantise_mask(d.mask.data(), d.mask.size(), d.range, d.quantised.data());
        sw.stop();
    }, 0.1, 1000);
    k[stage::compose][label] = measure(n, [&](stopwatch &sw) {
        sw.start();
        bgrm::compose_rgba(d.image.data, d.alpha.data(), d.pixels(), d.rgba.data());
        sw.stop();
    }, 0.1, 200);
}

// Times each stage on its own as a call runs it, with a fresh output buffer
// per run (first-touch page faults included), then whole calls.
bool time_stages(const options &o, const input_files &in, call_data &d, figures *f) {
    // Needs the default model still loaded and d computed with it. Stage inputs come from d, so
    // one stage's output buffer is never the next one's input. False means that a model run, the
    // PNG write or a whole call failed.
    const std::string &label = in.size.label;
    const int n = o.repeats;
    const int w = d.width, h = d.height;
    const size_t pixels = d.pixels();
    auto &t = f->times;
    auto decode = [&](const std::string &path) {
        return measure(n, [&](stopwatch &sw) {
            int dw, dh, dc;
            sw.start();
            // Reading the file is part of this figure, since stbi_load opens it itself; freeing
            // the pixels is not.
            unsigned char *p = stbi_load(path.c_str(), &dw, &dh, &dc, 3);
            sw.stop();
            stbi_image_free(p);
        });
    };
    t[stage::decode_jpeg][label] = decode(in.jpeg);
    t[stage::decode_png][label] = decode(in.png);

    t[stage::resize][label] = measure(n, [&](stopwatch &sw) {
        sw.start();
        // The allocation is inside the timed span because the page faults it leads to are part of
        // a stage's cost in a call; the free below is outside it. The other stages with a malloc
        // follow the same pattern.
        auto *out = static_cast<uint8_t *>(malloc(bgrm::k_resized_bytes));
        stbir_resize_uint8_linear(d.image.data, w, h, w * 3, out, bgrm::k_model_side,
                                  bgrm::k_model_side, bgrm::k_resized_stride, STBIR_RGB);
        sw.stop();
        free(out);
    });
    t[stage::normalise][label] = measure(n, [&](stopwatch &sw) {
        sw.start();
        auto *out = static_cast<float *>(malloc(bgrm::k_input_bytes));
        bgrm::normalise_planes(d.resized.data(), out);
        sw.stop();
        free(out);
    }, 0.1, 1000);

    session_names names;
    if (!names.ok()) return false;
    std::vector<float> mask;
    bgrm::mask_size mask_size{};
    bool ok = true;
    t[stage::run_default][label] = measure(n, [&](stopwatch &sw) {
        // run_session stands first in the expression so that every repeat runs even after a
        // failure, while the trailing "&& ok" keeps an earlier failure from being forgotten.
        ok = run_session(names, d.planes.data(), sw, &mask, &mask_size) && ok;
    });
    if (!ok) return false;

    // From here on the stages read d's mask, not the local one, which only receives the copies
    // made by the timed runs.
    const size_t count = d.mask.size();
    volatile float sink = 0;
    t[stage::scan][label] = measure(n, [&](stopwatch &sw) {
        sw.start();
        const bgrm::mask_range r = bgrm::scan_mask(d.mask.data(), count);
        sw.stop();
        sink = r.range;
    }, 0.1, 1000);
    t[stage::quantise][label] = measure(n, [&](stopwatch &sw) {
        sw.start();
        auto *out = static_cast<uint8_t *>(malloc(count));
        bgrm::quantise_mask(d.mask.data(), count, d.range, out);
        sw.stop();
        free(out);
    }, 0.1, 1000);
    t[stage::mask_resize][label] = measure(n, [&](stopwatch &sw) {
        sw.start();
        auto *out = static_cast<uint8_t *>(malloc(pixels));
        stbir_resize_uint8_linear(d.quantised.data(), d.mask_size.width, d.mask_size.height,
                                  d.mask_size.width, out, w, h, w, STBIR_1CHANNEL);
        sw.stop();
        free(out);
    });
    t[stage::compose][label] = measure(n, [&](stopwatch &sw) {
        sw.start();
        auto *out = static_cast<uint8_t *>(malloc(pixels * 4));
        // Composes from the full-size alpha in d, so this figure does not depend on the mask
        // resize timed just above.
        bgrm::compose_rgba(d.image.data, d.alpha.data(), pixels, out);
        sw.stop();
        free(out);
    }, 0.1, 200);

    // Every repeat writes over the same file, so the work directory ends up with one stage file
    // per size.
    const std::string out_png = o.work + "/stage-" + label + ".png";
    t[stage::png_write][label] = measure(n, [&](stopwatch &sw) {
        sw.start();
        const bool written = bgrm::write_png_file(out_png.c_str(), bgrm::png_image{w, h, d.image.data, d.alpha.data()});
        sw.stop();
        ok = written && ok;
    });
    // A failed model run has already returned above, so ok can only have been cleared by the PNG
    // write.
    if (!ok) {
        printf("bench: cannot write %s\n", out_png.c_str());
        return false;
    }

    // The JPEG and PNG calls, and later the probe calls, share this path, and the last one to run
    // leaves its file there.
    const std::string out_call = o.work + "/call-" + label + ".png";
    t[stage::call_jpeg][label] = time_calls(in.jpeg, out_call, n, &ok);
    t[stage::call_png][label] = time_calls(in.png, out_call, n, &ok);
    return ok;
}

// Counterpart of time_stages for the probe model, which must already be loaded. Only Run and the
// whole calls are timed, as the other stages were measured in the default pass; report_stages then
// puts the probe's Run in place of the default one in the sum.
bool probe_model_pass(const options &o, const input_files &in, figures *f) {
    const std::string &label = in.size.label;
    call_data d;
    if (!compute_call_data(in, &d)) return false;
    session_names names;
    if (!names.ok()) return false;
    std::vector<float> mask;
    bgrm::mask_size size{};
    bool ok = true;
    f->times[stage::run_probe][label] = measure(o.repeats, [&](stopwatch &sw) {
        ok = run_session(names, d.planes.data(), sw, &mask, &size) && ok;
    }, 0.1, 200);
    // The same at each size, because the model's input has a fixed size; kept for the design sum
    // in measure_peak.
    f->mask_elements["probe"] = d.mask.size();
    const std::string out_call = o.work + "/call-" + label + ".png";
    f->times[stage::call_jpeg_probe][label] = time_calls(in.jpeg, out_call, o.repeats, &ok);
    f->times[stage::call_png_probe][label] = time_calls(in.png, out_call, o.repeats, &ok);
    return ok;
}

// ---- PNG deflate ------------------------------------------------------------------

bool decodes_to(const std::vector<uint8_t> &png, const std::vector<uint8_t> &rgba, int w, int h) {
    // Requires rgba to hold w * h * 4 bytes. An empty or broken file fails to decode and gives
    // false.
    int dw = 0, dh = 0, dc = 0;
    stb_pixels decoded;
    decoded.data = stbi_load_from_memory(png.data(), int(png.size()), &dw, &dh, &dc, 4);
    // dc is the channel count stored in the file, not the 4 asked for, so an encoder that dropped
    // the alpha channel is caught even if the pixels expand to the same values.
    return decoded.data && dw == w && dh == h && dc == 4 &&
           memcmp(decoded.data, rgba.data(), rgba.size()) == 0;
}

// The strongest levels take seconds per megapixel; they run on small images only.
constexpr double k_slow_levels_up_to_mp = 2.1;
// The stb compressor never counts as slow. Of the variants deflate_pass tries, this picks zlib 9
// and libdeflate 9 and 12.
bool is_slow(deflate_codec codec, int level) {
    return (codec == deflate_codec::zlib && level >= 9) ||
           (codec == deflate_codec::libdeflate && level >= 9);
}

// The RGBA image a call writes for this input, encoded by each compressor.
bool deflate_pass(const options &o, const input_files &in, const call_data &d,
                  std::vector<deflate_row> *rows) {
    const int w = d.width, h = d.height;
    const std::vector<uint8_t> &rgba = d.rgba;

    // The 8 is only the label shown in the table; the call below takes no level. The row's deflate
    // samples stay empty, which marks it as the library's row.
    deflate_row lib{in.size, "stbi_write_png_to_mem (the library's bytes)", 8};
    std::vector<uint8_t> reference;
    lib.total = measure(o.deflate_repeats, [&](stopwatch &sw) {
        int len = 0;
        sw.start();
        unsigned char *png = stbi_write_png_to_mem(rgba.data(), w * 4, w, h, 4, &len);
        sw.stop();
        // Copied after the stop, so the copy is not timed. If every encoding fails, reference
        // stays empty, the size is 0 and the pixel check below is false.
        if (png) reference.assign(png, png + len);
        free(png);
    });
    lib.bytes = reference.size();
    lib.identical = decodes_to(reference, rgba, w, h);
    // Has to be pushed before the variants of the same size, because report_deflate takes its base
    // size from it.
    rows->push_back(lib);

    struct variant {
        deflate_codec codec;
        int level;
    };
    const variant variants[] = {
        {deflate_codec::stb, 8},        {deflate_codec::zlib, 1},       {deflate_codec::zlib, 6},
        {deflate_codec::zlib, 9},       {deflate_codec::libdeflate, 1}, {deflate_codec::libdeflate, 6},
        {deflate_codec::libdeflate, 9}, {deflate_codec::libdeflate, 12}};
    // Passes stb's own compressor to the code behind encode_png, so it has to come before the
    // first variant, which uses it.
    set_stb_compressor(stbi_zlib_compress);
    for (const variant &v : variants) {
        // At 12 MP this leaves five of the eight variants; at sizes up to the limit all eight run.
        if (is_slow(v.codec, v.level) && in.size.megapixels() > k_slow_levels_up_to_mp) continue;
        deflate_row row{in.size, codec_name(v.codec), v.level};
        // The first encoding warms the compressor and is the one checked.
        encoded_png png;
        // Not added to the samples, so o.deflate_repeats is the exact number of timed runs in the
        // row.
        bool ok = encode_png(v.codec, v.level, rgba.data(), w, h, &png);
        row.bytes = png.bytes.size();
        // The reference must decode correctly too, so if the library's own encoding were wrong,
        // every row of that size would say NO.
        row.identical = ok && decodes_to(png.bytes, rgba, w, h) && decodes_to(reference, rgba, w, h);
        for (int i = 0; ok && i < o.deflate_repeats; ++i) {
            ok = encode_png(v.codec, v.level, rgba.data(), w, h, &png);
            // encode_png measures itself and returns the total and the deflate share separately,
            // which is why no stopwatch is used here. If a run fails, the whole row is dropped
            // below.
            row.total.seconds.push_back(png.seconds);
            row.deflate.seconds.push_back(png.deflate_seconds);
        }
        if (!ok) {
            printf("bench: %s level %d failed at %s MP\n", row.codec.c_str(), v.level,
                   in.size.label.c_str());
            return false;
        }
        rows->push_back(row);
    }
    release_compressors();
    return true;
}

// ---- peak memory -------------------------------------------------------------------

// In a fresh process: load the model, then make two calls, each with the
// peak reset before it. Prints "rss_before hwm rss_before hwm" in KiB.
int peak_child(const char *model, const char *input, const char *output) {
    // Standard output is a pipe to measure_peak, which expects four numbers and nothing before
    // them. On an error the text goes out instead, does not parse as numbers, and is printed by
    // the parent.
    quiet_stderr quiet;
    if (bgrm_init(model) != 0) {
        printf("error %s\n", bgrm_get_error());
        return 1;
    }
    long figures[4];
    for (int call = 0; call < 2; ++call) {
        // The reset must come before the call, or VmHWM would still show the peak reached while
        // loading the model, or in the first call when the second is measured.
        if (!reset_peak()) {
            printf("error cannot reset VmHWM through /proc/self/clear_refs\n");
            return 1;
        }
        // Call 0 fills entries 0 and 1, call 1 fills 2 and 3. The resident size is read after the
        // reset and before the work, so it is the base the increase is counted from.
        figures[2 * call] = status_kib("VmRSS");
        if (bgrm_process(input, output) != 0) {
            printf("error %s\n", bgrm_get_error());
            return 1;
        }
        figures[2 * call + 1] = status_kib("VmHWM");
    }
    bgrm_shutdown();
    printf("%ld %ld %ld %ld\n", figures[0], figures[1], figures[2], figures[3]);
    return 0;
}

// Runs one child and fills one row. The model argument is a label, not a path, and also ends up in
// the table. A child that fails or prints something else gives false.
bool measure_peak(const options &o, const std::string &model, size_t mask_elements,
                  const image_size &size, const std::string &format, const std::string &input,
                  memory_row *row) {
    const std::string output = o.work + "/peak-" + size.label + ".png";
    // Any label other than "default" selects the probe model.
    const std::string &model_path = model == "default" ? o.model : o.probe;
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // Starting the same program again gives a process without the bench's buffers, which a
        // plain fork would have inherited and counted as resident. The arguments add up to argc 5,
        // the count main tests for together with --peak-child.
        execl("/proc/self/exe", "bgrm_bench", "--peak-child", model_path.c_str(), input.c_str(),
              output.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl failed. _exit skips the flush of the stdio buffers copied from the
        // parent, which would otherwise print pending text a second time. The non-zero status
        // makes the parent report a failure.
        _exit(127);
    }
    // Without this the parent would itself hold the pipe's writing end open, and the read loop
    // would never see the end of the output.
    close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(got));
    close(fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so the child cannot be stuck on a full pipe while
    // the parent waits for it.
    waitpid(pid, &status, 0);
    *row = memory_row();
    row->size = size;
    row->model = model;
    row->format = format;
    // A zero exit status and all four numbers are both required. The order of the fields matches
    // what peak_child prints: resident size, then peak, for each call in turn.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        sscanf(text.c_str(), "%ld %ld %ld %ld", &row->rss_before_kib[0], &row->hwm_kib[0],
               &row->rss_before_kib[1], &row->hwm_kib[1]) != 4) {
        printf("bench: peak memory of %s: %s\n", input.c_str(), text.c_str());
        return false;
    }
    struct stat st;
    // The size of the file left by the child's second call; 0 if it cannot be read.
    row->png_bytes = stat(output.c_str(), &st) == 0 ? st.st_size : 0;
    // Widened before multiplying, so that the product and the sums built on it are in long long.
    const long long wh = (long long)size.width * size.height;
    // Decoded image, resized copy and input planes, the alpha plane, and
    // beside it first the quantised mask, then the PNG writer's working
    // memory: its match buckets (16384 x 320 bytes), window, stream and
    // file buffers (about 400 KiB) and three rows of RGBA.
    const long long writer = 16384LL * 320 + 400 * 1024 + 3 * 4LL * size.width;
    // For 4000 x 3000 pixels: 36000000 for RGB, 307200 and 1228800 for the model input, 12000000
    // for alpha, and a writer term of 5242880 + 409600 + 48000 = 5700480, in all 55236480 bytes. A
    // mask of 102400 elements is smaller than the writer term and does not count. Only the larger
    // is added because the two are not held at the same time.
    row->design_bytes = 3 * wh + (long long)bgrm::k_resized_bytes + (long long)bgrm::k_input_bytes + wh +
                        std::max<long long>((long long)mask_elements, writer);
    return true;
}

// ---- tables -------------------------------------------------------------------------

std::string ms(double seconds) { return format_number(seconds * 1e3); }
// Like ms, it feeds the CSV files as well as the tables, so both carry the precision format_number
// gives.
std::string us(double seconds) { return format_number(seconds * 1e6); }

// Expects every listed stage to have been timed at every size in o.sizes: the at() lookups throw
// for a missing one. That holds after a full run, but not after the kernels-only or writers-only
// modes.
void report_stages(const options &o, const figures &f) {
    text_row header = {"stage (median ms, share of call)"};
    for (const image_size &s : o.sizes) header.push_back(s.label + " MP");
    const char *rows_in_order[] = {
        stage::decode_jpeg, stage::decode_png,  stage::resize,   stage::normalise,
        stage::run_default, stage::run_probe,   stage::scan,     stage::quantise,
        stage::mask_resize, stage::compose,     stage::png_write};
    std::vector<text_row> rows;
    csv_file csv(o.results + "/stages.csv",
                 {"stage", "megapixels", "width", "height", "runs", "median_ms", "min_ms",
                  "share_of", "share_percent"});
    auto add_csv = [&](const std::string &name, const image_size &s, const samples &x,
                       const std::string &of) {
        // An empty "of" marks a whole call, whose share is left blank. A whole of 0 gives a share
        // of 0 instead of a division by zero.
        const double whole = f.median(of, s.label);
        csv.add({name, s.label, std::to_string(s.width), std::to_string(s.height),
                 std::to_string(x.count()), ms(x.median()), ms(x.min()), of,
                 of.empty() ? "" : format_number(whole > 0 ? 100 * x.median() / whole : 0)});
    };
    for (const char *name : rows_in_order) {
        text_row r = {name};
        for (const image_size &s : o.sizes) {
            const double m = f.median(name, s.label);
            r.push_back(ms(m) + " (" + format_percent(m, f.median(share_of(name), s.label)) + ")");
            add_csv(name, s, f.times.at(name).at(s.label), share_of(name));
        }
        rows.push_back(r);
    }
    // The stages against the whole call they make up, with either model's Run.
    for (const bool probe : {false, true}) {
        const char *call_name = probe ? stage::call_jpeg_probe : stage::call_jpeg;
        text_row sum = {probe ? "sum of stages, probe Run" : "sum of stages, default Run"};
        text_row rest = {"rest of the JPEG probe call"};
        for (const image_size &s : o.sizes) {
            // Adds medians of stages timed separately. Stages adding up to 95 ms against a call of
            // 100 ms give 95 ms in the sum row and 5 ms in the rest row. The rest can come out
            // negative, since the stages and the call were not timed in the same runs.
            double total = 0;
            for (const char *name : k_call_stages)
                total += f.median(probe && std::string(name) == stage::run_default ? stage::run_probe : name, s.label);
            const double call = f.median(call_name, s.label);
            sum.push_back(ms(total) + " (" + format_percent(total, call) + ")");
            rest.push_back(ms(call - total) + " (" + format_percent(call - total, call) + ")");
        }
        rows.push_back(sum);
        // With the default model, Run's swings on a shared machine swamp the rest.
        if (probe) rows.push_back(rest);
    }
    for (const char *name : {stage::call_jpeg, stage::call_png, stage::call_jpeg_probe,
                             stage::call_png_probe}) {
        text_row r = {name};
        for (const image_size &s : o.sizes) {
            r.push_back(ms(f.median(name, s.label)));
            add_csv(name, s, f.times.at(name).at(s.label), "");
        }
        rows.push_back(r);
    }
    printf("Stage times (median ms) and share of the whole call: a JPEG call with the default model,\n"
           "except the PNG decode (of the PNG call) and the probe Run (of the JPEG probe call).\n\n");
    print_table(header, rows);
}

void report_kernels(const options &o, const figures &f) {
    text_row header = {"kernel, warm buffers (median us)"};
    for (const image_size &s : o.sizes) header.push_back(s.label + " MP");
    std::vector<text_row> rows;
    csv_file csv(o.results + "/kernels.csv",
                 {"kernel", "megapixels", "width", "height", "runs", "median_us", "min_us"});
    for (const char *name : {stage::normalise, stage::scan, stage::quantise, stage::compose}) {
        text_row r = {name};
        for (const image_size &s : o.sizes) {
            // time_kernels must have run for each size, as at() throws otherwise; the writers-only
            // mode skips it and so never gets here.
            const samples &x = f.kernels.at(name).at(s.label);
            r.push_back(us(x.median()));
            csv.add({name, s.label, std::to_string(s.width), std::to_string(s.height),
                     std::to_string(x.count()), us(x.median()), us(x.min())});
        }
        rows.push_back(r);
    }
    // The element count falls back to 0 when no default-model pass recorded one; size_t(0) gives
    // both branches the type that %zu expects.
    printf("The library's own kernels on warm buffers: normalise works on the 320x320 model input\n"
           "and scan and quantise on the model's mask (%zu elements) at every size; compose on the\n"
           "whole image.\n\n", f.mask_elements.count("default") ? f.mask_elements.at("default") : size_t(0));
    print_table(header, rows);
}

void report_memory(const options &o, const std::vector<memory_row> &rows_in) {
    text_row header = {"input", "model", "design sum MiB", "peak increase, 1st call MiB",
                       "peak increase, 2nd call MiB", "2nd / design", "VmHWM MiB", "PNG MiB"};
    std::vector<text_row> rows;
    csv_file csv(o.results + "/memory.csv",
                 {"megapixels", "width", "height", "model", "input", "design_bytes", "png_bytes",
                  "rss_before_first_kib", "vmhwm_first_kib", "rss_before_second_kib",
                  "vmhwm_second_kib"});
    for (const memory_row &m : rows_in) {
        // The counters are in KiB, the design sum in bytes. With 200000 KiB before and a peak of
        // 254000 KiB the increase is 55296000 bytes, which against a design sum of 55236480 prints
        // as 1.00.
        const double first = double(m.hwm_kib[0] - m.rss_before_kib[0]) * 1024;
        const double second = double(m.hwm_kib[1] - m.rss_before_kib[1]) * 1024;
        char ratio[32];
        // design_bytes is never 0 here, since it includes fixed buffer sizes that do not depend on
        // the image.
        snprintf(ratio, sizeof ratio, "%.2f", second / double(m.design_bytes));
        rows.push_back({m.size.label + " MP " + m.format, m.model, format_mib(double(m.design_bytes)),
                        format_mib(first), format_mib(second), ratio,
                        format_mib(double(m.hwm_kib[1]) * 1024), format_mib(double(m.png_bytes))});
        csv.add({m.size.label, std::to_string(m.size.width), std::to_string(m.size.height), m.model,
                 m.format,
                 std::to_string(m.design_bytes), std::to_string(m.png_bytes),
                 std::to_string(m.rss_before_kib[0]), std::to_string(m.hwm_kib[0]),
                 std::to_string(m.rss_before_kib[1]), std::to_string(m.hwm_kib[1])});
    }
    // The formula in this text is written out by hand, so a change to the sum in measure_peak has
    // to be made here too.
    printf("Peak resident memory of a whole call (each size in a fresh process; the peak is reset\n"
           "before each call and counted from the resident size just before it; VmHWM is the\n"
           "second call's absolute peak, with the runtime and the model loaded).\n"
           "Design sum: w*h*3 + 307200 + 1228800 + w*h (alpha) + the larger of the quantised mask\n"
           "and the PNG writer's working memory (5.5 MiB + three RGBA rows).\n\n");
    print_table(header, rows);
}

void report_deflate(const options &o, const std::vector<deflate_row> &rows_in) {
    text_row header = {"size", "compressor", "level", "encode ms", "deflate ms", "KiB",
                       "size vs stb", "pixels identical"};
    std::vector<text_row> rows;
    csv_file csv(o.results + "/deflate.csv",
                 {"megapixels", "width", "height", "compressor", "level", "runs", "encode_median_ms",
                  "deflate_median_ms", "bytes", "pixels_identical"});
    size_t library_bytes = 0;
    for (const deflate_row &d : rows_in) {
        // Only the library's row has no deflate samples. It sets the base that the rows after it
        // are compared with, until the next size brings its own: 800000 bytes against a library
        // file of 1000000 shows as 0.800.
        const bool library = d.deflate.count() == 0;
        if (library) library_bytes = d.bytes;
        char kib[32], rel[32];
        snprintf(kib, sizeof kib, "%.0f", double(d.bytes) / 1024);
        snprintf(rel, sizeof rel, "%.3f", library_bytes ? double(d.bytes) / double(library_bytes) : 0);
        rows.push_back({d.size.label + " MP", d.codec, std::to_string(d.level), ms(d.total.median()),
                        library ? "" : ms(d.deflate.median()), kib, rel, d.identical ? "yes" : "NO"});
        csv.add({d.size.label, std::to_string(d.size.width), std::to_string(d.size.height), d.codec,
                 std::to_string(d.level), std::to_string(d.total.count()), ms(d.total.median()),
                 library ? "" : ms(d.deflate.median()), std::to_string(d.bytes),
                 d.identical ? "1" : "0"});
    }
    printf("PNG encoding in memory of the RGBA image a call writes: stbi_write_png_to_mem, whose\n"
           "bytes the library's writer reproduces, and the same encoder (a bench-only copy of\n"
           "stb_image_write) with its deflate replaced through\n"
           "STBIW_ZLIB_COMPRESS; 'stb' routes the hook back to stb's own compressor. Pixels decoded\n"
           "from each file are compared with the RGBA image.\n\n");
    print_table(header, rows);
}

// Takes the first matching line and skips the colon and the blank after it, so "model name : X"
// gives "X". Where /proc/cpuinfo cannot be read or has no such line, the result is "unknown".
std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 10, "model name") == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

// For benches of the tool, which time whole files.
int make_inputs_only(const options &o) {
    // Prints one line per size, the label and the JPEG path, for another program to read. If a
    // size fails, the lines for earlier sizes are already out and the status is 1.
    for (const image_size &s : o.sizes) {
        input_files in;
        if (!prepare_inputs(o.photo, o.work, s, &in)) return 1;
        printf("%s %s\n", s.label.c_str(), in.jpeg.c_str());
    }
    return 0;
}

// The default model's passes come first, then the probe's, then the memory runs, and the tables
// last. The first failure ends the run with 1 before any table is printed.
int run(const options &o) {
    if (o.inputs_only) return make_inputs_only(o);
    printf("Machine: %u cores (nproc), %s; %d timed runs per figure, medians.\n\n",
           std::thread::hardware_concurrency(), cpu_model().c_str(), o.repeats);
    std::vector<input_files> inputs;
    // All inputs are made before a model is loaded, so a bad photo or work directory shows up
    // before any timing starts.
    for (const image_size &s : o.sizes) {
        input_files in;
        if (!prepare_inputs(o.photo, o.work, s, &in)) return 1;
        inputs.push_back(in);
    }
    figures f;
    std::vector<deflate_row> deflate_rows;
    std::vector<writer_row> writer_rows;
    if (!init_model(o.model)) return 1;
    for (const input_files &in : inputs) {
        printf("bench: %s MP (%dx%d), default model\n", in.size.label.c_str(), in.size.width,
               in.size.height);
        // Long silent work follows; the flush makes the progress line appear at once even when the
        // output goes to a file or a pipe.
        fflush(stdout);
        // Declared inside the loop so that one size's full-resolution buffers are freed before the
        // next size allocates its own.
        call_data d;
        if (!compute_call_data(in, &d)) return 1;
        f.mask_elements["default"] = d.mask.size();
        if (!o.writers_only) time_kernels(o, d, in.size.label, &f);
        if (o.kernels_only) continue;
        printf("bench: %s MP, PNG writers\n", in.size.label.c_str());
        fflush(stdout);
        writer_row writers;
        if (!writer_pass(o.work, o.repeats, in.png, in.size, d.image.data, d.alpha.data(), &writers)) return 1;
        writer_rows.push_back(writers);
        if (o.writers_only) continue;
        if (!time_stages(o, in, d, &f)) return 1;
        // A size is compared only if it is also in --sizes: with --sizes 24 and the default list
        // 2,12 no comparison runs.
        for (const image_size &s : o.deflate_sizes)
            if (s.label == in.size.label) {
                printf("bench: %s MP, PNG deflate\n", s.label.c_str());
                fflush(stdout);
                if (!deflate_pass(o, in, d, &deflate_rows)) return 1;
            }
    }
    // Unloads the default model before the shortened modes return and before the probe model is
    // loaded below.
    bgrm_shutdown();
    if (o.kernels_only) {
        printf("\n");
        report_kernels(o, f);
        return 0;
    }
    if (o.writers_only) {
        printf("\n");
        report_writers(o.results, writer_rows);
        return 0;
    }

    if (!init_model(o.probe)) return 1;
    for (const input_files &in : inputs) {
        printf("bench: %s MP, probe model\n", in.size.label.c_str());
        fflush(stdout);
        if (!probe_model_pass(o, in, &f)) return 1;
    }
    bgrm_shutdown();

    std::vector<memory_row> memory;
    for (const input_files &in : inputs) {
        printf("bench: %s MP, peak memory\n", in.size.label.c_str());
        fflush(stdout);
        for (const char *model : {"default", "probe"})
            for (const auto &[format, path] : {std::pair{"JPEG", in.jpeg}, std::pair{"PNG", in.png}}) {
                memory_row row;
                // The element counts were recorded by the two model passes above. No model is
                // loaded in this process any more; each child loads its own.
                if (!measure_peak(o, model, f.mask_elements[model], in.size, format, path, &row))
                    return 1;
                memory.push_back(row);
            }
    }
    printf("\n");
    report_stages(o, f);
    report_kernels(o, f);
    report_memory(o, memory);
    report_writers(o.results, writer_rows);
    // Without any compared size the table is left out and deflate.csv is not written.
    if (!deflate_rows.empty()) report_deflate(o, deflate_rows);
    return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
    // The child and resize modes are matched before parse_options, which would reject their names
    // as unknown options. They take positional arguments, so the exact count is part of the match.
    if (argc == 5 && strcmp(argv[1], "--peak-child") == 0)
        return bench::peak_child(argv[2], argv[3], argv[4]);
    if ((argc == 5 || argc == 6) && strcmp(argv[1], "--resize-photo") == 0)
        return bench::resize_photo(argv[2], argv[3], atof(argv[4]), argc == 6 && strcmp(argv[5], "portrait") == 0) ? 0 : 1;
    if (argc == 6 && strcmp(argv[1], "--writer-peak-child") == 0)
        return bench::writer_peak_child(argv[2], argv[3], argv[4], argv[5]);
    bench::options o;
    // Status 2 means that the command line was not usable, 1 that the run itself failed.
    if (!bench::parse_options(argc, argv, &o)) return 2;
    return bench::run(o);
}
