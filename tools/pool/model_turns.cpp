// SPDX-License-Identifier: MIT
#include "model_turns.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <onnxruntime_c_api.h>

namespace bgrm_tool {

namespace {

// The table version the library asks for, and its length: the functions of
// version 17 end where version 18's first one begins.
constexpr std::uint32_t k_turns_api_version = 17;
constexpr std::size_t k_version_17_table_bytes = offsetof(OrtApi, SessionOptionsAppendExecutionProvider_VitisAI);

using api_base_function = const OrtApiBase *(ORT_API_CALL *)();

const OrtApiBase *runtime_api_base() {
    // RTLD_NEXT skips this binary's own OrtGetApiBase, which would otherwise find itself. The
    // lookup is made once.
    static const OrtApiBase *base = [] {
        const auto real = reinterpret_cast<api_base_function>(dlsym(RTLD_NEXT, "OrtGetApiBase"));
        return real ? real() : nullptr;
    }();
    return base;
}

// The turn: a mutex in memory shared by the pool's workers. Robust, so that a
// worker that dies holding it hands it to the next one.
pthread_mutex_t *g_turn = nullptr;
std::chrono::milliseconds g_longest_wait{0};
const OrtApi *g_runtime_api = nullptr;
// Static storage, because the caller keeps using the table after api_in_turns has returned.
alignas(OrtApi) unsigned char g_turns_api[sizeof(OrtApi)];
std::atomic<unsigned long> g_waiting{0};
std::atomic<unsigned long> g_runs_in_turns{0};
std::atomic<unsigned long> g_runs_out_of_turn{0};

// pthread calls refuse a tv_nsec of a second or more, hence the carry: at 10.9 s, a wait of 200 ms
// makes 1,100,000,000 ns, so 11 s and 100,000,000 ns.
timespec monotonic_after(std::chrono::milliseconds wait) {
    timespec at{};
    clock_gettime(CLOCK_MONOTONIC, &at);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count() + at.tv_nsec;
    at.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return at;
}

bool wait_for_turn() {
    ++g_waiting;
    const timespec until = monotonic_after(g_longest_wait);
    int taken = pthread_mutex_clocklock(g_turn, CLOCK_MONOTONIC, &until);
    // EOWNERDEAD means the lock is held, but its last owner died. Unless it is marked consistent
    // before the unlock, the mutex becomes unusable for every worker. It guards no data, so
    // nothing else needs repair.
    if (taken == EOWNERDEAD) taken = pthread_mutex_consistent(g_turn);
    --g_waiting;
    return taken == 0;
}

OrtStatus *ORT_API_CALL run_in_turn(OrtSession *session, const OrtRunOptions *options,
                                    const char *const *input_names, const OrtValue *const *inputs,
                                    size_t input_count, const char *const *output_names, size_t output_count,
                                    OrtValue **outputs) noexcept {
    // A run that is not given its turn in time runs beside the others: a
    // slower batch, never a stuck one.
    const bool in_turn = wait_for_turn();
    OrtStatus *status =
        g_runtime_api->Run(session, options, input_names, inputs, input_count, output_names, output_count, outputs);
    if (in_turn) {
        // Only a run that got the mutex may unlock it. A failed Run comes back as a status, so it
        // gives up the turn too.
        pthread_mutex_unlock(g_turn);
        ++g_runs_in_turns;
    } else {
        ++g_runs_out_of_turn;
    }
    return status;
}

const OrtApi *ORT_API_CALL api_in_turns(std::uint32_t version) noexcept {
    const OrtApi *api = runtime_api_base()->GetApi(version);
    // g_turn is looked at only when a table is handed out, so a table fetched before
    // take_model_turns keeps the plain Run.
    if (g_turn == nullptr || version != k_turns_api_version || api == nullptr) return api;
    g_runtime_api = api;
    // Copying sizeof(OrtApi) could read past the end of an older runtime's shorter table.
    std::memcpy(g_turns_api, api, k_version_17_table_bytes);
    auto *turns = reinterpret_cast<OrtApi *>(g_turns_api);
    turns->Run = run_in_turn;
    return turns;
}

}  // namespace

bool turns_from_environment() {
    const char *text = std::getenv("BGRM_POOL_TURNS");
    return !(text && std::strcmp(text, "0") == 0);
}

int make_turn_file() {
    const int fd = memfd_create("bgrm-model-turns", MFD_CLOEXEC);
    if (fd < 0) return -1;
    void *shared = MAP_FAILED;
    // A new memfd is empty, and touching a mapping beyond its end would raise SIGBUS, so it is
    // sized first.
    if (ftruncate(fd, sizeof(pthread_mutex_t)) == 0)
        shared = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    bool made = false;
    if (shared != MAP_FAILED) {
        pthread_mutexattr_t attributes;
        made = pthread_mutexattr_init(&attributes) == 0 &&
               pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
               pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
               pthread_mutex_init(static_cast<pthread_mutex_t *>(shared), &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
        // The mutex lives in the file's memory, not in this mapping, and stays there while the
        // descriptor is open.
        munmap(shared, sizeof(pthread_mutex_t));
    }
    if (made) return fd;
    close(fd);
    return -1;
}

bool take_model_turns(int turn_fd, std::chrono::milliseconds longest_wait) {
    void *shared = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, turn_fd, 0);
    // The mapping outlasts the descriptor, so it is closed whether or not mmap succeeded.
    close(turn_fd);
    if (shared == MAP_FAILED) return false;
    g_turn = static_cast<pthread_mutex_t *>(shared);
    g_longest_wait = longest_wait;
    return true;
}

turn_counts model_turn_counts() { return {g_waiting.load(), g_runs_in_turns.load(), g_runs_out_of_turn.load()}; }

}  // namespace bgrm_tool

// The library's reference to the runtime's entry point binds here (the
// binary exports this symbol); the runtime's own is the next one.
extern "C" const OrtApiBase *ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
    static OrtApiBase base = [] {
        OrtApiBase ours{};
        const OrtApiBase *runtime = bgrm_tool::runtime_api_base();
        if (runtime == nullptr) return ours;
        ours.GetApi = bgrm_tool::api_in_turns;
        ours.GetVersionString = runtime->GetVersionString;
        return ours;
    }();
    // GetApi is still null when the runtime's entry point was not found; the caller then gets a
    // null base.
    return base.GetApi ? &base : nullptr;
}
