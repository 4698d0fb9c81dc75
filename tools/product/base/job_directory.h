// SPDX-License-Identifier: MIT
// A private directory for the temporary files of one image (the lossless
// copy handed to the library, the library's result before the tool turns it
// into another output). Made under $TMPDIR (or /tmp) as $TMPDIR/bgrm-XXXXXX
// on first use (a temporary_directory, so a later run removes it when a kill
// left it), and removed with everything in it when the object goes, or by
// the handler of a second Ctrl-C.
#ifndef BGRM_TOOLS_JOB_DIRECTORY_H
#define BGRM_TOOLS_JOB_DIRECTORY_H

#include <string>

#include "temporary_directory.h"

namespace bgrm_tool {

// $TMPDIR, or /tmp when it is unset or empty.
std::string temporary_root();

// Makes a new directory PARENT/PREFIX-XXXXXX (mkdtemp: mode 0700, a name no
// one else has) and returns its path; "" with errno set when it cannot.
std::string make_private_directory(const std::string &parent, const std::string &prefix);

// The prefix of the job directories under $TMPDIR.
constexpr char k_job_directory_prefix[] = "bgrm";

class job_directory {
public:

    // The path of name inside the directory, which is made if need be; ""
    // when it cannot be, with error saying why.
    std::string file(const std::string &name, std::string &error);

private:
    temporary_directory directory_;
};

}  // namespace bgrm_tool

#endif
