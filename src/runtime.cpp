// SPDX-License-Identifier: MIT
#include "runtime.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "constants.h"
#include "error.h"
#include "export.h"

namespace bgrm {

const OrtApi *g_ort;
OrtEnv *g_env;
OrtSessionOptions *g_session_opts;
OrtSession *g_session;
OrtMemoryInfo *g_memory_info;
OrtAllocator *g_allocator;

namespace {

void release_runtime() {
    if (g_memory_info) {
        g_ort->ReleaseMemoryInfo(g_memory_info);
        g_memory_info = nullptr;
    }
    if (g_session) {
        g_ort->ReleaseSession(g_session);
        g_session = nullptr;
    }
    if (g_session_opts) {
        g_ort->ReleaseSessionOptions(g_session_opts);
        g_session_opts = nullptr;
    }
    if (g_env) {
        g_ort->ReleaseEnv(g_env);
        g_env = nullptr;
    }
    // The default allocator belongs to the runtime.
    g_allocator = nullptr;
}

bool holds_runtime_objects() {
    return g_env || g_session_opts || g_session || g_memory_info || g_allocator;
}

// The runtime's own choice of intra-op threads pins one thread to each core
// of the machine, outside the CPUs the process was confined to (taskset,
// systemd's CPUAffinity, a worker pool's slice). A count given explicitly
// leaves its threads on the CPUs the caller may use, so a confined caller
// gets one thread per CPU it has; an unconfined one keeps the default.
int intra_op_thread_count() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    const int usable = CPU_COUNT(&allowed);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return usable > 0 && usable < online ? usable : 0;
}

// Each step stores its handle before the next one runs, so a failure leaves a
// prefix of the handles set for bgrm_shutdown to release.
int create_runtime(const char *model_path) {
    g_ort = OrtGetApiBase()->GetApi(k_ort_api_version);
    if (g_ort == nullptr) {
        set_error(msg::api_version, int(k_ort_api_version));
        return -1;
    }
    if (check_status(g_ort->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bgrm", &g_env))) return -1;
    if (check_status(g_ort->CreateSessionOptions(&g_session_opts))) return -1;
    if (check_status(g_ort->SetIntraOpNumThreads(g_session_opts, intra_op_thread_count()))) return -1;
    if (check_status(g_ort->SetSessionGraphOptimizationLevel(g_session_opts, ORT_ENABLE_ALL))) return -1;
    if (check_status(g_ort->CreateSession(g_env, model_path, g_session_opts, &g_session))) return -1;
    if (check_status(g_ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &g_memory_info)))
        return -1;
    if (check_status(g_ort->GetAllocatorWithDefaultOptions(&g_allocator))) return -1;
    return 0;
}

}  // namespace
}  // namespace bgrm

using namespace bgrm;

BGRM_EXPORT int bgrm_init(const char *model_path) {
    clear_error();
    if (model_path == nullptr) {
        set_error(msg::null_argument, "model path");
        return -1;
    }
    // A second init without shutdown replaces the old model instead of leaking it.
    if (holds_runtime_objects()) release_runtime();
    if (create_runtime(model_path) != 0) return -1;
    fprintf(stderr, line::model_loaded, model_path);
    return 0;
}

BGRM_EXPORT void bgrm_shutdown(void) { release_runtime(); }
