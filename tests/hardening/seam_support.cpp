// SPDX-License-Identifier: MIT
#include "seam_support.h"

#include <bgrm.h>
#include <dirent.h>

#include <algorithm>
#include <sstream>

#include "fixtures.h"

namespace hardening {

// Runs one call through fixtures::process and keeps the log lines that begin with "[bgrm] ",
// dropping the rest. line_kinds depends on this filter, as it cuts the prefix off without checking
// it.
run_result process(const std::string &input, const std::string &output) {
    const fixtures::call_result call = fixtures::process(input, output);
    run_result r{call.code, call.error, {}};
    std::istringstream log(call.log);
    for (std::string line; std::getline(log, line);)
        if (line.rfind("[bgrm] ", 0) == 0) r.lines.push_back(line);
    return r;
}

std::vector<std::string> line_kinds(const run_result &r) {
    std::vector<std::string> kinds;
    for (const std::string &line : r.lines) {
        const std::string rest = line.substr(7);
        // Two-word labels are tested first, because cutting at the first space would turn "Input
        // name: x" into "Input". A line without a space is kept whole, since find then gives npos.
        if (rest.rfind("Input name:", 0) == 0)
            kinds.push_back("Input name:");
        else if (rest.rfind("Output shape:", 0) == 0)
            kinds.push_back("Output shape:");
        else
            kinds.push_back(rest.substr(0, rest.find(' ')));
    }
    return kinds;
}

std::vector<std::string> runtime_leftovers() {
    // Matched by entry name, not address, so every live object from these entries is skipped.
    static const std::vector<std::string> handles = {"CreateEnv", "CreateSessionOptions", "CreateSession",
                                                     "CreateCpuMemoryInfo"};
    std::vector<std::string> left;
    for (const auto &[object, entry] : seam().live_objects) {
        if (std::find(handles.begin(), handles.end(), entry) != handles.end()) continue;
        std::ostringstream s;
        s << entry << "@" << object;
        left.push_back(s.str());
    }
    return left;
}

std::vector<std::string> other_entries(const std::string &dir, const std::vector<std::string> &known) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A failed open yields one entry, so a test expecting an empty list fails and shows the path.
    if (d == nullptr) return {"(cannot open " + dir + ")"};
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (std::find(known.begin(), known.end(), name) == known.end()) names.push_back(name);
    }
    closedir(d);
    // readdir promises no order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace hardening
