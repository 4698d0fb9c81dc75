// SPDX-License-Identifier: MIT
// The controls of libtavrimel-bgrm-faults, the test-only variant of the
// library. Its own objects (ours and the stb implementations inside it)
// allocate through a counting allocator that can be made to fail, and it
// reaches ONNX Runtime through a copy of the runtime's API table whose entries
// count what they create and release and can be made to fail. The production
// library has neither: it is linked from the same objects without these seams.
#ifndef BGRM_FAULT_SEAM_H
#define BGRM_FAULT_SEAM_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace fault_seam {

// One step through a seam: "malloc", "calloc", "realloc" or "free" of one of
// the library's blocks, or an OrtApi entry by name ("Run", "ReleaseValue"),
// or "allocator Alloc" / "allocator Free" of the default allocator.
// object: the block, or the runtime object made or released (null if none).
struct event {
    std::string what;
    const void *object;
    size_t size;  // bytes, for blocks
};

struct controls {
    // Allocation seam. The fail_allocation-th allocation from now returns
    // null (1: the next one), once; 0: none fails.
    long fail_allocation = 0;
    long allocations = 0;                          // made or refused since reset()
    std::map<const void *, size_t> live_blocks;    // allocated and not yet freed

    // Runtime seam. The next call of this OrtApi entry ("GetApi" included)
    // fails, once, without reaching the runtime; empty: none fails. A failing
    // entry returns the status "injected <entry>" (GetApi returns null).
    std::string fail_entry;
    // Runtime objects created through the table and not yet released (values,
    // type-and-shape descriptions, statuses, the handles of bgrm_init and the
    // names from the default allocator), each with the entry that made it.
    std::map<const void *, std::string> live_objects;
    // Releases of objects never seen created: a double release, say.
    long unknown_releases = 0;

    bool record = false;  // append to events
    std::vector<event> events;

    // Disarms both seams and forgets the count and the events; what is live
    // stays live.
    void reset() {
        fail_allocation = 0;
        allocations = 0;
        fail_entry.clear();
        unknown_releases = 0;
        record = false;
        events.clear();
    }
};

}  // namespace fault_seam

// Exported by the variant only. Calls are serialised like the library's own,
// and only the calling thread goes through the seams.
extern "C" fault_seam::controls *bgrm_fault_seam(void);

#endif
