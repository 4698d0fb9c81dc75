// SPDX-License-Identifier: MIT
// Command-line options of bgrm and the texts of --help and --version.
#ifndef BGRM_TOOLS_OPTIONS_H
#define BGRM_TOOLS_OPTIONS_H

#include <string>
#include <vector>

#include "image_job.h"
#include "option_record.h"

namespace bgrm_tool {

struct tool_options {
    std::vector<std::string> inputs;  // files and directories, in command-line order
    std::string model;                // -m: a model reference (a name, hf:..., a file); empty: the default
    std::string models_dir;           // --models: the folder searched first for models by name
    std::string output_file;          // -o; only with a single input image
    std::string output_dir;           // -d
    std::string preview_file;         // --preview; only with a single input image
    std::string jobs;                 // -j; empty: auto
    std::string background;           // --background COLOR
    std::string jpeg_quality;         // --jpeg-quality N
    std::string max_pixels;           // --max-pixels N
    bool mask = false;                // --mask
    bool no_orient = false;           // --no-orient
    bool refine = false;              // --refine
    bool decontaminate = false;       // --decontaminate
    bool clear_transparent = false;   // --clear-transparent
    bool skip_existing = false;       // --skip-existing
    bool allow_truncated = false;     // --allow-truncated
    bool recursive = false;           // -r
    bool quiet = false;               // -q
    bool verbose = false;             // -v
    bool help = false;                // -h
    bool version = false;             // -V
    bool list_models = false;         // --list-models
};

// Either the options or the one-line reason why the command line is unusable.
struct parse_result {
    tool_options options;
    std::string error;  // empty when the command line is usable
};

// Reads argv the way getopt_long does, without reordering anything: short
// options may be grouped (-rq) and take their value attached (-mFILE) or as
// the next word; long options take it as --name=VALUE or the next word; "--"
// ends the options. Options and inputs may be mixed. The checks that depend on
// what the inputs are (a single image for -o) happen later, in the caller.
parse_result parse_options(int argc, const char *const argv[]);

// The per-image settings the options ask for, or the one-line reason why
// they cannot be used (a colour or number that does not parse, --mask with
// --background).
struct job_settings_result {
    image_job_settings settings;
    std::string error;
};
job_settings_result job_settings_from(const tool_options &options);

// Every option the parser takes, in the order --help lists them.
option_records cli_option_records();

// Usage with examples and the exit statuses, for --help on standard output.
std::string help_text();

// Tool version, library name and the ONNX Runtime it was built against.
std::string version_text();

}  // namespace bgrm_tool

#endif
