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
//
// The manifest is data, never a path: an OUTPUT-NAME is a plain file name in
// the manifest's own directory, and a line naming anything else (a path, "..",
// bgrm's own .bgrm- files) is ignored, as are malformed lines and lines over
// k_manifest_line_limit. At most k_manifest_read_limit bytes are read.
#ifndef BGRM_TOOLS_MANIFEST_H
#define BGRM_TOOLS_MANIFEST_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "image_job.h"

namespace bgrm_tool {

constexpr char k_manifest_name[] = ".bgrm-manifest";

// A line bgrm writes is its result's name (255 bytes at most), two paths of
// up to 4096 bytes (the input, and the model in the recipe) that escaping
// may double, and some 200 bytes more: under 17 KiB.
constexpr std::size_t k_manifest_line_limit = 32 * 1024;
// A manifest holds about 300 bytes a result, and is compacted to a line per
// result (output_folders.h), so 64 MiB is some 200,000 results in one
// directory, read in a fraction of a second; a larger file is read that far.
constexpr std::uint64_t k_manifest_read_limit = std::uint64_t(64) << 20;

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

// The entries of one directory's manifest by output file name.
using manifest = std::map<std::string, manifest_entry>;

// Whether name can be a result's in the manifest's directory: a plain file
// name (no '/', not "." or "..", no NUL, at most 255 bytes) that is not one
// of bgrm's own (.bgrm-...).
bool is_result_name(const std::string &name);

struct manifest_reading {
    manifest entries;
    std::uint64_t bytes = 0;  // read
    std::size_t foreign = 0;  // lines bgrm did not write: another name, malformed, too long
    bool cut = false;         // the file goes on past k_manifest_read_limit
    bool ends_in_a_line = true;  // false when it ends in a line cut short
};

// Reads the manifest open as fd from its start, keeping the entries of the
// names for which is_there says a result is still there (a record whose
// result is gone neither names nor skips anything).
manifest_reading read_manifest(int fd, const std::function<bool(const std::string &name)> &is_there);

// The line that records entry for the result called name.
std::string manifest_line(const std::string &name, const manifest_entry &entry);

// What shapes a result besides its input: the model and the options. The
// model's part is one function, model_part: a model taken as it is is
// named by its file (path, size and time); a prepared one by its identity
// (its recipe and its source's SHA-256), so that another revision or recipe
// is another model wherever its file lies.
std::string model_part(const std::string &model, const std::string &model_identity);
std::string recipe_of(const std::string &model, const std::string &model_identity,
                      const image_job_settings &settings);

}  // namespace bgrm_tool

#endif
