// SPDX-License-Identifier: MIT
// Helpers for the tests over libtavrimel-bgrm-faults: a loaded model, one
// bgrm_process call with what it printed, and what a call left behind.
#ifndef BGRM_SEAM_SUPPORT_H
#define BGRM_SEAM_SUPPORT_H

#include <string>
#include <vector>

#include "fault_seam.h"
#include "library_calls.h"

namespace hardening {

inline fault_seam::controls &seam() { return *bgrm_fault_seam(); }

using session = fixtures::model_session;

struct run_result {
    int code;
    std::string error;
    std::vector<std::string> lines;  // the "[bgrm] " lines printed, without the newline
};

run_result process(const std::string &input, const std::string &output);

// The first word of each line ("Input:", "Input name:", "Output shape:", "Output:").
std::vector<std::string> line_kinds(const run_result &r);

// Runtime objects that are live and not one of bgrm_init's four handles:
// values, descriptions, statuses and names, as "entry@address".
std::vector<std::string> runtime_leftovers();

// Names in dir other than the given ones (temporary files left behind, say).
std::vector<std::string> other_entries(const std::string &dir, const std::vector<std::string> &known);

}  // namespace hardening

#endif
