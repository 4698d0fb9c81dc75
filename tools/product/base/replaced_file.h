// SPDX-License-Identifier: MIT
// Putting a finished file at its path without ever leaving a part-written
// one there, and without writing through whatever a hostile folder holds at
// that name. The file is written in a private directory made beside the
// target (PARENT/.bgrm-work-XXXXXX: on the target's file system, at a name
// no one else chose) and renamed over the target once complete, so a
// planted link is replaced as a name, never followed. Only a regular file,
// or nothing, is replaced: a symbolic link, FIFO, device, socket or
// directory at the target is refused with its kind, before anything is
// written and again at the rename, and is never opened, so a FIFO cannot
// hold the run.
#ifndef BGRM_TOOLS_REPLACED_FILE_H
#define BGRM_TOOLS_REPLACED_FILE_H

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

#include "temporary_directory.h"

namespace bgrm_tool {

// The prefix of the private directories beside the targets, which a run
// into that folder sweeps when a kill left them (sweep_temporary_directories).
constexpr char k_work_directory_prefix[] = ".bgrm-work";

// What a file of this mode is, for a person: "symbolic link", "FIFO", ...
const char *kind_of_file(mode_t mode);

// "" when target holds a regular file or nothing; otherwise
// "cannot write TARGET: it is a KIND, and only a regular file is replaced".
std::string refusal_to_replace(const std::string &target);

class replaced_file {
public:
    explicit replaced_file(std::string target) : target_(std::move(target)) {}

    // Where the new contents are to be written: a path of the target's
    // name in the private directory, which is made on the first call. ""
    // when it cannot be made, with reason holding the system's reason.
    std::string staging_path(std::string &reason);

    // Renames what was written at the staging path over the target, giving
    // it an existing file's permissions, and removes the private directory.
    // Returns "" on success, otherwise why not; the target is then as it was.
    std::string put_in_place();

private:
    std::string target_;
    std::string staged_;
    temporary_directory beside_;
};

// Calls write with a stream to write the contents (write returns false when
// it failed) and puts them in place as above. Returns "" on success,
// otherwise the reason; an existing file is then left as it was.
std::string write_replacing(const std::string &target, const std::function<bool(std::FILE *)> &write);

}  // namespace bgrm_tool

#endif
