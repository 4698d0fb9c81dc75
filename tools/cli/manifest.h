// SPDX-License-Identifier: MIT
// The record beside a run's results of which input made each of them, and
// how: DIR/.bgrm-manifest in every directory that receives a result. It is
// what --skip-existing trusts (a result is left only when it was made from
// the same input, unchanged, with the same model and options, and is still
// the file that was written) and what keeps a name going to the input it was
// first given to when the set of inputs grows or shrinks.
//
// The file is text, one line per result, appended with a single write as
// each result lands, so a run stopped at any point leaves every line whole
// but perhaps the last, which is then ignored:
//   OUTPUT-NAME \t INPUT \t SIZE \t MTIME-NS \t RECIPE \t OUTPUT-SIZE \t OUTPUT-MTIME-NS
// where INPUT is the input's absolute path with links resolved, RECIPE names
// the model (its path, size and time) and the options that shape a result,
// and tabs, newlines and backslashes in a field are escaped as \t, \n, \\.
// A later line for the same OUTPUT-NAME replaces an earlier one.
#ifndef BGRM_TOOLS_MANIFEST_H
#define BGRM_TOOLS_MANIFEST_H

#include <cstdint>
#include <map>
#include <string>

#include "image_job.h"

namespace bgrm_tool {

constexpr char k_manifest_name[] = ".bgrm-manifest";

// A file as the manifest identifies it.
struct file_stamp {
    std::string path;  // absolute, links resolved
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool exists = false;
};
file_stamp stamp_of(const std::string &path);

struct manifest_entry {
    std::string input;  // as in file_stamp::path
    std::uint64_t input_size = 0;
    std::int64_t input_mtime_ns = 0;
    std::string recipe;
    std::uint64_t output_size = 0;
    std::int64_t output_mtime_ns = 0;
};

// The entries of one directory's manifest by output file name; empty when
// there is none or it cannot be read.
std::map<std::string, manifest_entry> read_manifest(const std::string &dir);


// What shapes a result besides its input: the model and the options. A
// model taken as it is is named by its file (path, size and time); a
// prepared one by its identity (its recipe and its source's SHA-256), so
// that another revision or recipe is another model wherever its file lies.
std::string recipe_of(const std::string &model, const std::string &model_identity,
                      const image_job_settings &settings);

using manifest = std::map<std::string, manifest_entry>;

// Each directory's manifest read once, for the judgements of a whole run.
class manifest_cache {
public:
    const manifest &of_directory(const std::string &dir);

private:
    std::map<std::string, manifest> read_;  // by the directory's identity
};

// Whether output is the complete result of input, made with recipe, as its
// directory's manifest records it and as the files still are.
bool is_recorded_result(const std::string &input, const std::string &output, const std::string &recipe,
                        manifest_cache &manifests);

// Appends output's line to its directory's manifest, after the result was
// written. Returns "" or why it could not.
std::string record_result(const std::string &input, const std::string &output, const std::string &recipe);

}  // namespace bgrm_tool

#endif
