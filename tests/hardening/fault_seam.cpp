// SPDX-License-Identifier: MIT
// The two seams of libtavrimel-bgrm-faults. The variant is linked with
// --wrap=malloc,calloc,realloc,free and --wrap=OrtGetApiBase, so the calls
// that the library's own objects make (ours and stb's) land here, while the
// runtime, the C++ library and this file's containers keep the real allocator.
#include "fault_seam.h"

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstring>
#include <string>

using fault_seam::controls;

namespace {

// The single controls object, shared by both seams and handed to the test by bgrm_fault_seam. As a
// function-local static it is constructed on first use, so a wrapped allocation made during static
// initialisation still finds it ready.
controls &seam() {
    static controls c;
    return c;
}

void note(const char *what, const void *object, size_t size = 0) {
    controls &c = seam();
    // Only the event list depends on record; the counters and the live maps are kept up to date
    // either way.
    if (c.record) c.events.push_back({what, object, size});
}

// ---- allocation seam ---------------------------------------------------------

// Counts the allocation and tells whether it is the one to refuse.
bool refuse_allocation() {
    controls &c = seam();
    ++c.allocations;
    // The left test keeps 0 as "disarmed", since the countdown stops there. With fail_allocation =
    // 3 the calls leave 2, 1 and 0: the third is refused and the fourth no longer counts down.
    return c.fail_allocation > 0 && --c.fail_allocation == 0;
}

// Passes block through so the wrappers can return it directly. A null block, refused or truly
// failed, is noted with the size asked for but never becomes live. The map insertion allocates
// too, so it must not come back through the wrapped malloc, or it would recurse.
void *track(const char *what, void *block, size_t size) {
    if (block) seam().live_blocks[block] = size;
    note(what, block, size);
    return block;
}

}  // namespace

extern "C" {

// With --wrap the linker binds each __real_ name to the original function and sends calls of the
// plain name to the __wrap_ one.
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
void __real_free(void *block);

void *__wrap_malloc(size_t size) {
    if (refuse_allocation()) return track("malloc", nullptr, size);
    return track("malloc", __real_malloc(size), size);
}

void *__wrap_calloc(size_t count, size_t size) {
    if (refuse_allocation()) return track("calloc", nullptr, count * size);
    // The real calloc gets both factors, so it can do its own overflow check; the product serves
    // only the note and the live map.
    return track("calloc", __real_calloc(count, size), count * size);
}

// A refused realloc leaves the old block as it was, like a real one.
void *__wrap_realloc(void *old, size_t size) {
    if (refuse_allocation()) return track("realloc", nullptr, size);
    void *block = __real_realloc(old, size);
    // The old entry goes before track adds the new one: when the block grows in place both
    // addresses are equal, and erasing afterwards would drop a block that is still live. If the
    // real call fails, the old block stays listed.
    if (block && old) seam().live_blocks.erase(old);
    return track("realloc", block, size);
}

// Blocks that did not come through the seam (realpath's result, say) are
// freed without a note.
void __wrap_free(void *block) {
    auto &live = seam().live_blocks;
    const auto it = live.find(block);
    if (it != live.end()) {
        // The note reads the size from the map entry, so it has to come before the erase. A null
        // pointer is never in the map and goes straight to the real free.
        note("free", block, it->second);
        live.erase(it);
    }
    __real_free(block);
}

}  // extern "C"

// ---- runtime seam ----------------------------------------------------------------

namespace {

// The runtime's table for version 17 ends where the first entry of version 18
// begins; the header is newer, so only that much of the table is copied.
constexpr size_t k_table_17_bytes = offsetof(OrtApi, SessionOptionsAppendExecutionProvider_VitisAI);

// Set by get_api for version 17. The table entries below call through it without a check, which
// holds because the library can reach them only through the table that get_api returns.
const OrtApi *g_real;             // the runtime's own table
OrtApi g_table;                   // the copy the library is given
// Filled in by GetAllocatorWithDefaultOptions; the three allocator functions depend on it.
OrtAllocator *g_real_allocator;   // the runtime's default allocator
OrtAllocator g_counting_allocator;  // the one the library is given instead

void created(const char *entry, const void *object) {
    // The label is the entry that made the object, which is what a leak report shows. Adding an
    // address again replaces its label.
    if (object) seam().live_objects[object] = entry;
    note(entry, object);
}

void released(const char *entry, const void *object) {
    controls &c = seam();
    // Releasing null is noted but not counted. For a second release of the same pointer erase
    // finds nothing and returns 0, so unknown_releases goes up by one.
    if (object && c.live_objects.erase(object) == 0) ++c.unknown_releases;
    note(entry, object);
}

// Every status handed to the library passes through here, injected or genuine, and stays live
// until ReleaseStatus takes it off. Null means success and is passed on unrecorded.
OrtStatus *with_status(OrtStatus *status) {
    if (status) seam().live_objects[status] = "status";
    return status;
}

// The injected failure of the next call of entry, if one is armed: the
// runtime is not called, and the status is the runtime's own kind.
OrtStatus *injected(const char *entry) {
    controls &c = seam();
    if (c.fail_entry != entry) return nullptr;
    // Cleared before returning, so only one call fails and a retry of the same entry reaches the
    // runtime. An empty fail_entry matches no entry name.
    c.fail_entry.clear();
    note(entry, nullptr);
    const std::string text = std::string("injected ") + entry;
    // Made through g_real and not the copied table, so the runtime's own ReleaseStatus can take it
    // back.
    return with_status(g_real->CreateStatus(ORT_FAIL, text.c_str()));
}

// Runs an entry that creates *out: refused when armed, else the runtime's
// call, noting what it made.
template <class T, class Call>
OrtStatus *creating(const char *entry, T **out, Call call) {
    if (OrtStatus *status = injected(entry)) return status;
    OrtStatus *status = call();
    if (status == nullptr) {
        // *out is read only after the runtime reports success; on failure it may hold nothing
        // usable, so the event below carries a null object.
        created(entry, *out);
        return nullptr;
    }
    note(entry, nullptr);
    return with_status(status);
}

// For entries whose result the library does not have to release; a failure status is the only
// object tracked. The note comes before the call, so the event is listed even when the runtime
// fails.
template <class Call>
OrtStatus *plain(const char *entry, Call call) {
    if (OrtStatus *status = injected(entry)) return status;
    note(entry, nullptr);
    return with_status(call());
}

void *ORT_API_CALL allocator_alloc(OrtAllocator *, size_t size) noexcept {
    void *block = g_real_allocator->Alloc(g_real_allocator, size);
    // For a name, SessionGetInputName or SessionGetOutputName then records the same address again,
    // so the live entry ends up with that label and the event list shows both steps.
    created("allocator Alloc", block);
    return block;
}

void ORT_API_CALL allocator_free(OrtAllocator *, void *block) noexcept {
    released("allocator Free", block);
    g_real_allocator->Free(g_real_allocator, block);
}

const OrtMemoryInfo *ORT_API_CALL allocator_info(const OrtAllocator *) noexcept {
    return g_real_allocator->Info(g_real_allocator);
}

// bgrm_init's entries.

OrtStatus *ORT_API_CALL CreateEnv(OrtLoggingLevel level, const char *logid, OrtEnv **out) noexcept {
    // The lambda captures by reference, which is sound because creating runs it at most once and
    // before returning. The runtime writes through the same out that creating reads afterwards.
    return creating("CreateEnv", out, [&] { return g_real->CreateEnv(level, logid, out); });
}

OrtStatus *ORT_API_CALL CreateSessionOptions(OrtSessionOptions **out) noexcept {
    return creating("CreateSessionOptions", out, [&] { return g_real->CreateSessionOptions(out); });
}

OrtStatus *ORT_API_CALL SetIntraOpNumThreads(OrtSessionOptions *options, int threads) noexcept {
    return plain("SetIntraOpNumThreads", [&] { return g_real->SetIntraOpNumThreads(options, threads); });
}

OrtStatus *ORT_API_CALL SetSessionGraphOptimizationLevel(OrtSessionOptions *options,
                                                         GraphOptimizationLevel level) noexcept {
    return plain("SetSessionGraphOptimizationLevel",
                 [&] { return g_real->SetSessionGraphOptimizationLevel(options, level); });
}

OrtStatus *ORT_API_CALL CreateSession(const OrtEnv *env, const char *path, const OrtSessionOptions *options,
                                      OrtSession **out) noexcept {
    return creating("CreateSession", out, [&] { return g_real->CreateSession(env, path, options, out); });
}

OrtStatus *ORT_API_CALL CreateCpuMemoryInfo(OrtAllocatorType type, OrtMemType mem_type,
                                            OrtMemoryInfo **out) noexcept {
    return creating("CreateCpuMemoryInfo", out,
                    [&] { return g_real->CreateCpuMemoryInfo(type, mem_type, out); });
}

// The library is given a stand-in for the default allocator that forwards to
// it and notes every name it hands out and takes back. Like the real one it
// is not released.
OrtStatus *ORT_API_CALL GetAllocatorWithDefaultOptions(OrtAllocator **out) noexcept {
    if (OrtStatus *status = injected("GetAllocatorWithDefaultOptions")) return status;
    note("GetAllocatorWithDefaultOptions", nullptr);
    if (OrtStatus *status = g_real->GetAllocatorWithDefaultOptions(&g_real_allocator))
        return with_status(status);
    // Starts from zero, so any member not set below is null.
    g_counting_allocator = OrtAllocator{};
    g_counting_allocator.version = g_real_allocator->version;
    g_counting_allocator.Alloc = allocator_alloc;
    g_counting_allocator.Free = allocator_free;
    g_counting_allocator.Info = allocator_info;
    *out = &g_counting_allocator;
    return nullptr;
}

// bgrm_process's entries.

OrtStatus *ORT_API_CALL CreateTensorWithDataAsOrtValue(const OrtMemoryInfo *info, void *data, size_t bytes,
                                                       const int64_t *shape, size_t rank,
                                                       ONNXTensorElementDataType type, OrtValue **out) noexcept {
    return creating("CreateTensorWithDataAsOrtValue", out, [&] {
        return g_real->CreateTensorWithDataAsOrtValue(info, data, bytes, shape, rank, type, out);
    });
}

OrtStatus *ORT_API_CALL SessionGetInputName(const OrtSession *session, size_t index, OrtAllocator *allocator,
                                            char **out) noexcept {
    return creating("SessionGetInputName", out,
                    [&] { return g_real->SessionGetInputName(session, index, allocator, out); });
}

OrtStatus *ORT_API_CALL SessionGetOutputName(const OrtSession *session, size_t index, OrtAllocator *allocator,
                                             char **out) noexcept {
    return creating("SessionGetOutputName", out,
                    [&] { return g_real->SessionGetOutputName(session, index, allocator, out); });
}

// The names and values made here are noted by the allocator and by "Run".
OrtStatus *ORT_API_CALL Run(OrtSession *session, const OrtRunOptions *options, const char *const *input_names,
                            const OrtValue *const *inputs, size_t input_count, const char *const *output_names,
                            size_t output_count, OrtValue **outputs) noexcept {
    // outputs serves as the out pointer, so the value recorded is outputs[0]; this fits a call
    // that asks for one output.
    return creating("Run", outputs, [&] {
        return g_real->Run(session, options, input_names, inputs, input_count, output_names, output_count,
                           outputs);
    });
}

OrtStatus *ORT_API_CALL GetTensorMutableData(OrtValue *value, void **out) noexcept {
    // The data pointer belongs to the value and is not released on its own, hence plain and not
    // creating.
    return plain("GetTensorMutableData", [&] { return g_real->GetTensorMutableData(value, out); });
}

OrtStatus *ORT_API_CALL GetTensorTypeAndShape(const OrtValue *value, OrtTensorTypeAndShapeInfo **out) noexcept {
    return creating("GetTensorTypeAndShape", out, [&] { return g_real->GetTensorTypeAndShape(value, out); });
}

OrtStatus *ORT_API_CALL GetDimensionsCount(const OrtTensorTypeAndShapeInfo *info, size_t *out) noexcept {
    return plain("GetDimensionsCount", [&] { return g_real->GetDimensionsCount(info, out); });
}

OrtStatus *ORT_API_CALL GetDimensions(const OrtTensorTypeAndShapeInfo *info, int64_t *dims,
                                      size_t count) noexcept {
    return plain("GetDimensions", [&] { return g_real->GetDimensions(info, dims, count); });
}

OrtStatus *ORT_API_CALL GetTensorElementType(const OrtTensorTypeAndShapeInfo *info,
                                             ONNXTensorElementDataType *out) noexcept {
    return plain("GetTensorElementType", [&] { return g_real->GetTensorElementType(info, out); });
}

// The release functions.

void ORT_API_CALL ReleaseStatus(OrtStatus *status) noexcept {
    // As in the other release functions, the books are updated before the runtime frees the
    // object, while its address cannot yet belong to a new one.
    released("ReleaseStatus", status);
    g_real->ReleaseStatus(status);
}

void ORT_API_CALL ReleaseEnv(OrtEnv *env) noexcept {
    released("ReleaseEnv", env);
    g_real->ReleaseEnv(env);
}

void ORT_API_CALL ReleaseSessionOptions(OrtSessionOptions *options) noexcept {
    released("ReleaseSessionOptions", options);
    g_real->ReleaseSessionOptions(options);
}

void ORT_API_CALL ReleaseSession(OrtSession *session) noexcept {
    released("ReleaseSession", session);
    g_real->ReleaseSession(session);
}

void ORT_API_CALL ReleaseMemoryInfo(OrtMemoryInfo *info) noexcept {
    released("ReleaseMemoryInfo", info);
    g_real->ReleaseMemoryInfo(info);
}

void ORT_API_CALL ReleaseValue(OrtValue *value) noexcept {
    released("ReleaseValue", value);
    g_real->ReleaseValue(value);
}

void ORT_API_CALL ReleaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo *info) noexcept {
    released("ReleaseTensorTypeAndShapeInfo", info);
    g_real->ReleaseTensorTypeAndShapeInfo(info);
}

}  // namespace

extern "C" const OrtApiBase *__real_OrtGetApiBase(void);

namespace {

const OrtApi *ORT_API_CALL get_api(uint32_t version) noexcept {
    note("GetApi", nullptr);
    // Handled here and not by injected, because GetApi reports failure with a null table and
    // g_real may not be set yet to make a status.
    if (seam().fail_entry == "GetApi") {
        seam().fail_entry.clear();
        return nullptr;
    }
    const OrtApi *real = __real_OrtGetApiBase()->GetApi(version);
    // Any other version gets the runtime's own table, without notes or injected failures.
    if (real == nullptr || version != 17) return real;
    g_real = real;
    // Zeroed first, so entries past the copied part are null and not stale or read from beyond the
    // runtime's table.
    g_table = OrtApi{};
    memcpy(static_cast<void *>(&g_table), real, k_table_17_bytes);

    // Entries not replaced below go straight to the runtime, unseen and impossible to arm. A
    // further entry the library comes to use needs a wrapper and a line here, and one that creates
    // objects needs its release function wrapped too.
    g_table.CreateEnv = CreateEnv;
    g_table.CreateSessionOptions = CreateSessionOptions;
    g_table.SetIntraOpNumThreads = SetIntraOpNumThreads;
    g_table.SetSessionGraphOptimizationLevel = SetSessionGraphOptimizationLevel;
    g_table.CreateSession = CreateSession;
    g_table.CreateCpuMemoryInfo = CreateCpuMemoryInfo;
    g_table.GetAllocatorWithDefaultOptions = GetAllocatorWithDefaultOptions;
    g_table.CreateTensorWithDataAsOrtValue = CreateTensorWithDataAsOrtValue;
    g_table.SessionGetInputName = SessionGetInputName;
    g_table.SessionGetOutputName = SessionGetOutputName;
    g_table.Run = Run;
    g_table.GetTensorMutableData = GetTensorMutableData;
    g_table.GetTensorTypeAndShape = GetTensorTypeAndShape;
    g_table.GetDimensionsCount = GetDimensionsCount;
    g_table.GetDimensions = GetDimensions;
    g_table.GetTensorElementType = GetTensorElementType;
    g_table.ReleaseStatus = ReleaseStatus;
    g_table.ReleaseEnv = ReleaseEnv;
    g_table.ReleaseSessionOptions = ReleaseSessionOptions;
    g_table.ReleaseSession = ReleaseSession;
    g_table.ReleaseMemoryInfo = ReleaseMemoryInfo;
    g_table.ReleaseValue = ReleaseValue;
    g_table.ReleaseTensorTypeAndShapeInfo = ReleaseTensorTypeAndShapeInfo;
    // The address is the same on every call, so a table pointer the library has kept stays valid.
    return &g_table;
}

}  // namespace

extern "C" const OrtApiBase *__wrap_OrtGetApiBase(void) {
    static OrtApiBase base;
    // Only GetApi is diverted; the version string still comes from the runtime.
    base.GetApi = get_api;
    base.GetVersionString = __real_OrtGetApiBase()->GetVersionString;
    return &base;
}

// Default visibility exports the function even if the library hides its other symbols. The pointer
// leads to the live object the wrappers update, not to a snapshot.
extern "C" __attribute__((visibility("default"))) controls *bgrm_fault_seam(void) { return &seam(); }
