// SPDX-License-Identifier: MIT
// A directory of the tool's own for temporary files, which a later run can
// clear away when a kill left it behind.
//
// It is made with mkdtemp (mode 0700, a name no one else has) and marked by
// a file inside it that its maker holds locked (flock) for as long as it
// lives, and writes its text into only once it holds the lock. A later run
// removes a directory of the maker's prefix only when it is a real directory
// of this user with that mode, and its marker says what it must and is held
// by no process: the kernel lets go of a lock when its holder dies, however
// it dies, so a live run's directory is never taken, and a user's file that
// merely looks similar has no marker. The marker is open for writing, so
// that NFS, which carries flock as a lock of the whole file, locks it between
// machines too.
#ifndef BGRM_TOOLS_TEMPORARY_DIRECTORY_H
#define BGRM_TOOLS_TEMPORARY_DIRECTORY_H

#include <string>

#include "interruption.h"
#include "owned_fd.h"

namespace bgrm_tool {

class temporary_directory {
public:
    temporary_directory() = default;
    ~temporary_directory() { remove(); }
    temporary_directory(const temporary_directory &) = delete;
    temporary_directory &operator=(const temporary_directory &) = delete;

    // Makes and marks PARENT/PREFIX-XXXXXX. Returns "" when it did,
    // otherwise the system's reason.
    std::string make(const std::string &parent, const std::string &prefix);

    // Its path, "" until made.
    const std::string &path() const { return path_; }

    // Removes it with everything in it; the destructor does so too.
    void remove();

private:
    std::string path_;
    owned_fd marker_;
    hard_stop_cleanup cleanup_;
};

// Removes every PREFIX-XXXXXX in the directory open as parent (AT_FDCWD for
// the working directory) that a temporary_directory of a process that has
// ended left there; never follows a link. Returns how many it removed.
int sweep_temporary_directories(int parent, const std::string &prefix);
int sweep_temporary_directories(const std::string &parent, const std::string &prefix);

}  // namespace bgrm_tool

#endif
