// SPDX-License-Identifier: MIT
// The directories a run writes its results to, each made ready before any
// image is worked on (so that a batch does not run the model on every image
// only to find it cannot write one) and held until the run ends:
// - made where missing, and checked to take a file by writing a byte to a
//   probe file there and removing it, which access() does not tell (root
//   passes it for /proc and read-only mounts, and it knows nothing of a full
//   disk or quota); below a -d directory the tree is made without following
//   links, so that a link planted there cannot send results elsewhere;
// - locked against other bgrm runs by a lock on its manifest: a second run
//   into the directory waits, saying so once, until the first has ended, so
//   that no result is lost or mixed and no name is given twice (Ctrl-C or
//   SIGTERM ends the wait); runs lock their directories in the order of
//   their absolute paths, so two that share several never wait on each
//   other;
// - swept of the work directories a killed run left there (replaced_file.h);
// - its manifest opened without following a link, used only when it is a
//   regular file of the user's own with no other name, read once within its
//   bounds
//   (manifest.h), and compacted to a line per result when most of its lines
//   are stale, and appended to as results land.
#ifndef BGRM_TOOLS_OUTPUT_FOLDERS_H
#define BGRM_TOOLS_OUTPUT_FOLDERS_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "manifest.h"
#include "owned_fd.h"

namespace bgrm_tool {

struct folder_request {
    std::string path;
    // The -d directory when path is in the tree under it; what lies below it
    // is made, or found, without following a link.
    std::string base;
};

// A message for the person running bgrm (without "bgrm: " or a newline).
using folder_notice = std::function<void(const std::string &message)>;

class output_folder {
public:
    // "" when the directory is ready and held; otherwise why not. notice
    // gets the lines a person should see (waiting, ignored lines).
    std::string open(const folder_request &request, const folder_notice &notice);

    const std::string &path() const { return path_; }

    // The manifest's records of the results that are there, as the run found them.
    const manifest &records() const { return records_; }

    // Whether the file called name here is the complete result of input
    // made with recipe, as the manifest records it and as the files are now:
    // a regular file of the user's own, never followed through a link.
    bool holds_result_of(const std::string &input, const std::string &name, const std::string &recipe) const;

    // Appends the record of a result just written; "" or why it could not.
    std::string record(const std::string &input, const std::string &name, const std::string &recipe);

private:
    std::string make_ready(const folder_request &request) const;
    std::string lock_manifest(const folder_notice &notice);
    void read_records(const folder_notice &notice);
    void compact(const std::string &text);

    std::string path_;
    owned_fd dir_;
    owned_fd manifest_;
    manifest records_;
    bool starts_mid_line_ = false;  // the manifest ends in a line a crash cut short
};

class output_folders {
public:
    // Opens each requested directory, in the order of their absolute paths;
    // "" when all are held, otherwise the reason for the first that is not.
    std::string hold(const std::vector<folder_request> &requests, const folder_notice &notice);

    // The held folder that is dir, or nullptr.
    output_folder *of(const std::string &dir);

private:
    std::map<std::string, std::unique_ptr<output_folder>> by_identity_;
};

}  // namespace bgrm_tool

#endif
