// SPDX-License-Identifier: MIT
// The inference runtime objects that live from bgrm_init to bgrm_shutdown.
#ifndef BGRM_RUNTIME_H
#define BGRM_RUNTIME_H

#include <onnxruntime_c_api.h>

namespace bgrm {

extern const OrtApi *g_ort;
extern OrtEnv *g_env;
extern OrtSessionOptions *g_session_opts;
extern OrtSession *g_session;
extern OrtMemoryInfo *g_memory_info;
extern OrtAllocator *g_allocator;

// True when bgrm_init completed: a session with its memory description and
// allocator. A failed init can leave a session without the other two.
inline bool runtime_ready() {
    return g_session != nullptr && g_memory_info != nullptr && g_allocator != nullptr;
}

}  // namespace bgrm

#endif
