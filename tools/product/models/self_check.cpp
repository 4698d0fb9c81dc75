// SPDX-License-Identifier: MIT
#include "self_check.h"

#include <dlfcn.h>
#include <onnxruntime_c_api.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "check_picture.h"
#include "parallel_parts.h"

namespace bgrm_tool {

namespace {

// The API table version the core library asks for.
constexpr uint32_t k_ort_api_version = 17;
// Batch, channels, height and width. It is both the shape of the tensor that is fed and what
// check_input holds the model's declared input against.
constexpr int64_t k_input_shape[] = {1, 3, k_check_side, k_check_side};
// What a mask must show to pass.
constexpr float k_least_separation = 0.5f;
// The largest mean absolute difference per cell allowed between one mask and the other one flipped
// back.
constexpr float k_largest_mirror_difference = 0.1f;

// The library's normalisation, with its constants and arithmetic.
constexpr float k_mean[3] = {0.485f, 0.456f, 0.406f};
constexpr float k_std[3] = {0.229f, 0.224f, 0.225f};

using api_base_function = const OrtApiBase *(ORT_API_CALL *)();

// The runtime's table, from the runtime the core library loaded: found in
// the process's global scope (the tool), or, where the library came in with
// a host's dlopen of its own (Python's ctypes), as the loaded runtime itself.
// As the library counts them: where this process is confined to some of the
// machine's CPUs, an explicit count keeps the runtime's threads there (its
// default pins one to every core of the machine).
int intra_op_thread_count() {
    // On a machine with 8 CPUs online and 2 usable by this process the count is 2. With all 8
    // usable, or when sysconf fails and gives -1, it is 0, which leaves the choice to the runtime.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const std::size_t usable = usable_cpu_count();
    return online > 0 && usable < std::size_t(online) ? int(usable) : 0;
}

// Null both when no runtime is found and when the one found does not offer this API version, as
// GetApi then returns null. RTLD_NOLOAD only finds a library that is already loaded, so the check
// never brings in a second runtime.
const OrtApi *runtime_api() {
    void *entry = dlsym(RTLD_DEFAULT, "OrtGetApiBase");
    if (!entry) {
        void *runtime = dlopen(BGRM_ONNXRUNTIME_SONAME, RTLD_LAZY | RTLD_NOLOAD);
        if (runtime) entry = dlsym(runtime, "OrtGetApiBase");
    }
    if (!entry) return nullptr;
    return reinterpret_cast<api_base_function>(entry)()->GetApi(k_ort_api_version);
}

// Owns one runtime object, released through the table.
template <typename T>
class held {
public:
    using release_function = void(ORT_API_CALL *)(T *);
    explicit held(release_function release) : release_(release) {}
    ~held() {
        if (object_) release_(object_);
    }
    held(const held &) = delete;
    held &operator=(const held &) = delete;
    // For the runtime's creating calls to write into. A pointer already held would be overwritten
    // without being released, so each object takes one such call.
    T **out() { return &object_; }
    T *get() const { return object_; }

private:
    release_function release_;
    T *object_ = nullptr;
};

// Turns runtime statuses into the one line of a failed check.
class runtime_calls {
public:
    // One instance serves a whole check: each failing step leaves its line here, and
    // self_check_model copies it into the result.
    explicit runtime_calls(const OrtApi *api) : api_(api) {}
    const OrtApi *api() const { return api_; }
    // True when status is a success; else the error line is set.
    bool ok(OrtStatus *status, const char *what) {
        // The runtime reports success as a null status, so there is nothing to release then.
        if (!status) return true;
        // The message belongs to the status, so it is copied before the status is released.
        error_ = std::string(what) + ": " + api_->GetErrorMessage(status);
        api_->ReleaseStatus(status);
        return false;
    }
    std::string &error() { return error_; }

private:
    const OrtApi *api_;
    std::string error_;
};

// Dimensions 1, 1, 320, 320 give "[1, 1, 320, 320]"; no dimensions give "[]".
std::string shape_text(const std::vector<int64_t> &dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
    return text + "]";
}

// Turns interleaved RGB bytes into three planes, one per channel. With a side of 320 a plane has
// 102400 values, so the green of pixel 5 is read at byte 16 and written at 102405. A red byte of
// 255 becomes (1 - 0.485) / 0.229, about 2.25, and a 0 about -2.12.
std::vector<float> library_input(const drawn_picture &picture) {
    const std::size_t plane = std::size_t(k_check_side) * k_check_side;
    std::vector<float> input(3 * plane);
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t p = 0; p < plane; ++p)
            input[c * plane + p] = (float(picture.rgb[3 * p + c]) / 255.0f - k_mean[c]) / k_std[c];
    return input;
}

// values holds one plane of height x width cells, row by row, while dims keeps the output's full
// shape for messages and for comparing two runs.
struct mask {
    std::vector<float> values;
    int height = 0, width = 0;
    std::vector<int64_t> dims;
};

// The session, with what a run needs.
class check_session {
public:
    explicit check_session(runtime_calls &calls) : calls_(calls) {}

    // Must succeed before run is called. The steps build on each other, and the chain stops at the
    // first failure, whose line is then in calls_.
    bool open(const std::string &path) {
        const OrtApi *api = calls_.api();
        if (!calls_.ok(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "bgrm-self-check", env_.out()), "the runtime"))
            return false;
        // The options have to be complete before CreateSession, which takes them as they are at
        // that moment.
        if (!calls_.ok(api->CreateSessionOptions(options_.out()), "the runtime") ||
            !calls_.ok(api->SetIntraOpNumThreads(options_.get(), intra_op_thread_count()), "the runtime"))
            return false;
        if (!calls_.ok(api->SetSessionGraphOptimizationLevel(options_.get(), ORT_ENABLE_ALL), "the runtime"))
            return false;
        if (!calls_.ok(api->CreateSession(env_.get(), path.c_str(), options_.get(), session_.out()),
                       "the runtime cannot load the model"))
            return false;
        if (!calls_.ok(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, memory_.out()), "the runtime"))
            return false;
        // check_input goes before names, which asks for input 0 and output 0 and relies on both
        // being there.
        return calls_.ok(api->GetAllocatorWithDefaultOptions(&allocator_), "the runtime") && check_input() &&
               names();
    }

    // Runs the model once on picture; false with the error set.
    bool run(const drawn_picture &picture, mask &out) {
        const OrtApi *api = calls_.api();
        std::vector<float> input = library_input(picture);
        held<OrtValue> input_value(api->ReleaseValue);
        // The tensor uses the vector's memory without copying it. input must therefore outlive
        // input_value, and does, being declared first. The size is given in bytes: 3 x 320 x 320
        // floats make 1228800.
        if (!calls_.ok(api->CreateTensorWithDataAsOrtValue(memory_.get(), input.data(), input.size() * sizeof(float),
                                                           k_input_shape, 4, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                           input_value.out()),
                       "the runtime"))
            return false;
        const char *input_names[] = {input_name_.c_str()};
        const char *output_names[] = {output_name_.c_str()};
        const OrtValue *inputs[] = {input_value.get()};
        // It goes into Run as a null pointer, which tells the runtime to allocate the output
        // itself; held then releases it.
        held<OrtValue> output(api->ReleaseValue);
        if (!calls_.ok(api->Run(session_.get(), nullptr, input_names, inputs, 1, output_names, 1, output.out()),
                       "the model fails to run"))
            return false;
        return read_mask(output.get(), out);
    }

private:
    bool check_input() {
        const OrtApi *api = calls_.api();
        std::size_t count = 0;
        if (!calls_.ok(api->SessionGetInputCount(session_.get(), &count), "the runtime")) return false;
        std::size_t outputs = 0;
        if (!calls_.ok(api->SessionGetOutputCount(session_.get(), &outputs), "the runtime")) return false;
        // Everything after this asks for index 0, so an empty list of inputs or outputs has to be
        // refused first.
        if (count == 0 || outputs == 0) {
            calls_.error() = count == 0 ? "the model has no input" : "the model has no output";
            return false;
        }
        held<OrtTypeInfo> info(api->ReleaseTypeInfo);
        if (!calls_.ok(api->SessionGetInputTypeInfo(session_.get(), 0, info.out()), "the runtime")) return false;
        // This is a view into info and not an object of its own: it is not released, and it is
        // valid only while info lives.
        const OrtTensorTypeAndShapeInfo *tensor = nullptr;
        if (!calls_.ok(api->CastTypeInfoToTensorInfo(info.get(), &tensor), "the runtime")) return false;
        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        std::size_t rank = 0;
        // The cast succeeds for a type that is not a tensor too and then leaves the pointer null,
        // so the status alone does not tell.
        if (!tensor) {
            calls_.error() = "the model's first input is not a tensor";
            return false;
        }
        if (!calls_.ok(api->GetTensorElementType(tensor, &type), "the runtime") ||
            !calls_.ok(api->GetDimensionsCount(tensor, &rank), "the runtime"))
            return false;
        std::vector<int64_t> dims(rank);
        if (!calls_.ok(api->GetDimensions(tensor, dims.data(), rank), "the runtime")) return false;
        bool fits = type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && rank == 4;
        // A negative dimension is one the model leaves open, and it fits any size: [-1, 3, -1, -1]
        // passes, [1, 3, 1024, 1024] does not. fits is already false for a rank other than 4,
        // which keeps i within k_input_shape.
        for (std::size_t i = 0; fits && i < rank; ++i) fits = dims[i] < 0 || dims[i] == k_input_shape[i];
        if (!fits) {
            calls_.error() = "the model's first input is not 1 x 3 x 320 x 320 floats (it is " + shape_text(dims) +
                             (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ? " floats)" : ", not floats)");
            return false;
        }
        return true;
    }

    bool names() {
        const OrtApi *api = calls_.api();
        char *name = nullptr;
        if (!calls_.ok(api->SessionGetInputName(session_.get(), 0, allocator_, &name), "the runtime")) return false;
        // The runtime allocates the name, so it is copied into the string before the memory goes
        // back through the same allocator.
        input_name_ = name;
        if (!calls_.ok(api->AllocatorFree(allocator_, name), "the runtime")) return false;
        if (!calls_.ok(api->SessionGetOutputName(session_.get(), 0, allocator_, &name), "the runtime")) return false;
        output_name_ = name;
        if (!calls_.ok(api->AllocatorFree(allocator_, name), "the runtime")) return false;
        return true;
    }

    bool read_mask(OrtValue *value, mask &out) {
        const OrtApi *api = calls_.api();
        held<OrtTensorTypeAndShapeInfo> info(api->ReleaseTensorTypeAndShapeInfo);
        if (!calls_.ok(api->GetTensorTypeAndShape(value, info.out()), "the model's output is not a tensor"))
            return false;
        ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        std::size_t rank = 0;
        if (!calls_.ok(api->GetTensorElementType(info.get(), &type), "the runtime") ||
            !calls_.ok(api->GetDimensionsCount(info.get(), &rank), "the runtime"))
            return false;
        // Sized to the rank first, because GetDimensions writes that many values into it.
        out.dims.assign(rank, 0);
        if (!calls_.ok(api->GetDimensions(info.get(), out.dims.data(), rank), "the runtime")) return false;
        // The data is read as floats below, so any other element type has to stop here.
        if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            calls_.error() = "the model's first output " + shape_text(out.dims) + " is not 32-bit floats";
            return false;
        }
        // The rank is tested first, as rank - 2 would wrap for a smaller one. Both sides are at
        // least 1 and their product fits 32 bits, so each side also fits the int it is cast to
        // below.
        if (rank < 2 || out.dims[rank - 2] < 1 || out.dims[rank - 1] < 1 ||
            out.dims[rank - 2] * out.dims[rank - 1] > std::numeric_limits<int32_t>::max()) {
            calls_.error() = "the model's first output " + shape_text(out.dims) + " holds no mask";
            return false;
        }
        float *data = nullptr;
        if (!calls_.ok(api->GetTensorMutableData(value, reinterpret_cast<void **>(&data)), "the runtime"))
            return false;
        out.height = int(out.dims[rank - 2]);
        out.width = int(out.dims[rank - 1]);
        // Copies the first height x width values, so of an output [1, 4, 320, 320] only the first
        // channel is judged. The copy is needed because the runtime's tensor is released when run
        // returns.
        out.values.assign(data, data + std::size_t(out.height) * std::size_t(out.width));
        return true;
    }

    runtime_calls &calls_;
    // Members go in reverse order of declaration, so the session is released before the options
    // and the environment it was made with. calls_ has to stay first, since these initialisers
    // read the table through it.
    held<OrtEnv> env_{calls_.api()->ReleaseEnv};
    held<OrtSessionOptions> options_{calls_.api()->ReleaseSessionOptions};
    held<OrtSession> session_{calls_.api()->ReleaseSession};
    held<OrtMemoryInfo> memory_{calls_.api()->ReleaseMemoryInfo};
    OrtAllocator *allocator_ = nullptr;  // the runtime's own, never released
    std::string input_name_, output_name_;
};

// The region of the picture pixel under a mask cell's centre.
check_region region_at(const drawn_picture &picture, const mask &m, int row, int column) {
    // Maps the cell's centre and not its corner: in a mask 160 high, row 0 gives 0.5 x 320 / 160,
    // pixel row 1; in one 1024 high, row 1023 gives 319.8, cut to 319. The min keeps the index
    // inside the picture.
    const int y = std::min(k_check_side - 1, int((row + 0.5) * k_check_side / m.height));
    const int x = std::min(k_check_side - 1, int((column + 0.5) * k_check_side / m.width));
    return picture.regions[std::size_t(y) * k_check_side + std::size_t(x)];
}

// The mean mask value over the cells on the object and over those on the ground.
struct separation {
    float object = 0, ground = 0;
};

separation measure(const drawn_picture &picture, const mask &m) {
    double sums[2] = {0, 0};
    long counts[2] = {0, 0};
    for (int row = 0; row < m.height; ++row)
        for (int column = 0; column < m.width; ++column) {
            const check_region region = region_at(picture, m, row, column);
            // Cells on the edge may rightly hold values in between, so they count for neither
            // mean.
            if (region == check_region::edge) continue;
            const int k = region == check_region::object ? 0 : 1;
            sums[k] += m.values[std::size_t(row) * m.width + column];
            ++counts[k];
        }
    // A region that no cell falls on gets a mean of 0 instead of a division by zero.
    return {counts[0] ? float(sums[0] / counts[0]) : 0.0f, counts[1] ? float(sums[1] / counts[1]) : 0.0f};
}

// Compares a with b flipped left to right: in a row of 4 cells, column 0 of a meets column 3 of b.
// Both masks must have the same size, as b is indexed by a's; self_check_model compares the shapes
// before it calls this.
float mirror_difference(const mask &a, const mask &b) {
    double sum = 0;
    for (int row = 0; row < a.height; ++row)
        for (int column = 0; column < a.width; ++column)
            sum += std::fabs(a.values[std::size_t(row) * a.width + column] -
                             b.values[std::size_t(row) * a.width + (a.width - 1 - column)]);
    return float(sum / (double(a.height) * a.width));
}

std::string figure(float value) {
    char text[32];
    // Three significant digits: 0.73106 is shown as 0.731 and 1234.5 as 1.23e+03.
    std::snprintf(text, sizeof text, "%.3g", double(value));
    return text;
}

// The first value that is not finite or outside [0, 1], as a failure line.
std::string range_problem(const mask &m, self_check_result &result) {
    for (float v : m.values) {
        if (!std::isfinite(v))
            return "the mask holds a value that is not finite (" + figure(v) + "): the model is broken or fed wrongly";
        // The bounds go on from what result already holds, so after the calls for both masks they
        // span the two together. The caller must have set them to a real value beforehand.
        result.lowest = std::min(result.lowest, v);
        result.highest = std::max(result.highest, v);
    }
    if (result.lowest < 0 || result.highest > 1)
        return "the mask's values run from " + figure(result.lowest) + " to " + figure(result.highest) +
               ", outside [0, 1]: the model gives logits, not probabilities (its recipe should say \"values\": "
               "\"logits\")";
    return "";
}

std::string judge(const separation &s, const char *which) {
    const std::string figures = " (object " + figure(s.object) + ", ground " + figure(s.ground) + ", on the " +
                                which + ")";
    // Tested before the weaker case, which an inverted mask would also meet. Object 0.1 and ground
    // 0.9 differ by 0.8 the wrong way and are called inverted; object 0.4 and ground 0.6 fall
    // through to the next test.
    if (s.ground - s.object >= k_least_separation)
        return "the mask is inverted: the ground scores above the object" + figures +
               "; a wrong normalisation or output in the recipe?";
    if (s.object - s.ground < k_least_separation)
        return "the mask does not tell the object from the ground" + figures +
               "; a wrong normalisation, output or side in the recipe?";
    return "";
}

}  // namespace

// Runs the model on a drawn picture and on its mirror image, then tests from the most specific
// cause to the most general: shape, value range, a doubled sigmoid, separation, mirroring. The
// first failure sets the error line, and an early return leaves the later figures unset.
self_check_result self_check_model(const std::string &model_path, check_picture kind) {
    const auto started = std::chrono::steady_clock::now();
    self_check_result result;
    const OrtApi *api = runtime_api();
    if (!api) {
        result.error = "the ONNX runtime (API version " + std::to_string(k_ort_api_version) +
                       ") is not loaded in this process";
        return result;
    }
    runtime_calls calls(api);
    const drawn_picture picture = draw_check_picture(kind, false);
    const drawn_picture mirrored = draw_check_picture(kind, true);
    mask plain, mirror;
    {
        // The block releases the session as soon as both runs are done. The masks hold copies of
        // their values, so they stay valid after it.
        check_session session(calls);
        if (!session.open(model_path) || !session.run(picture, plain) || !session.run(mirrored, mirror)) {
            result.error = calls.error();
            return result;
        }
    }
    result.output_dims = shape_text(plain.dims);
    // Starts the bounds at a real value, so that no default can widen the range. read_mask accepts
    // only masks of at least one cell, so element 0 exists.
    result.lowest = result.highest = plain.values[0];
    if (plain.dims != mirror.dims) {
        result.error = "the mask's shape changes from run to run (" + shape_text(plain.dims) + ", then " +
                       shape_text(mirror.dims) + ")";
        return result;
    }
    result.error = range_problem(plain, result);
    if (result.error.empty()) result.error = range_problem(mirror, result);
    if (!result.error.empty()) return result;

    // sigmoid(0) and sigmoid(1): a sigmoid laid over probabilities.
    if (result.lowest >= 0.5f && result.highest <= 0.7311f) {
        // This comes before judge because such a mask spans at most about 0.23 and would fail the
        // 0.5 separation anyway, with a line that does not name the cause.
        result.error = "the mask's values stay within [" + figure(result.lowest) + ", " + figure(result.highest) +
                       "], what a sigmoid makes of probabilities: the model gives probabilities, not logits (its "
                       "recipe should say \"values\": \"probability\")";
        return result;
    }
    // The two pictures are measured apart and judged apart below, so a good score on one cannot
    // make up for a bad one on the other. The means are stored before judging, so a refused model
    // still reports them.
    const separation first = measure(picture, plain), second = measure(mirrored, mirror);
    result.object_mean = (first.object + second.object) / 2;
    result.ground_mean = (first.ground + second.ground) / 2;
    result.mirror_difference = mirror_difference(plain, mirror);
    result.error = judge(first, "check picture");
    if (result.error.empty()) result.error = judge(second, "mirrored check picture");
    if (result.error.empty() && result.mirror_difference > k_largest_mirror_difference)
        result.error = "the mask does not mirror with the picture (mean difference " +
                       figure(result.mirror_difference) + "): it does not follow the object";
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

std::string self_check_summary(const self_check_result &result) {
    // snprintf cuts the line at 255 characters, so a very long shape shortens the text and does
    // not overrun the buffer.
    char text[256];
    std::snprintf(text, sizeof text,
                  "object %.2f, ground %.2f, mirror difference %.3f; values %.3f to %.3f; mask %s; %.1f s",
                  double(result.object_mean), double(result.ground_mean), double(result.mirror_difference),
                  double(result.lowest), double(result.highest), result.output_dims.c_str(), result.seconds);
    return text;
}

}  // namespace bgrm_tool
