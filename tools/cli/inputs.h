// SPDX-License-Identifier: MIT
// Turning the command line's inputs into a list of images, and naming the
// result of each.
#ifndef BGRM_TOOLS_INPUTS_H
#define BGRM_TOOLS_INPUTS_H

#include <string>
#include <vector>

#include "file_names.h"
#include "output_folders.h"

namespace bgrm_tool {

struct found_image {
    std::string path;
    std::string subdir;  // its directory below the directory input it was found in; "" at the top or when named
};

struct collected_images {
    std::vector<found_image> images;       // in input order, each file once
    std::vector<std::string> scan_errors;  // one line per directory that could not be read
};

// True for the extensions the scan of a directory picks up (any case).
bool has_image_extension(const std::string &file_name);

// True for the names of our own results (*.out.png, any case), which a
// directory scan leaves alone.
bool is_earlier_result(const std::string &file_name);

// True for the names of bgrm's own files in a directory (.bgrm-...: the
// manifest, the work directories beside results), which a scan never enters.
bool is_own_file(const std::string &file_name);

// Expands the inputs: a directory gives its image files in name order (with
// recursive, its subdirectories' too, depth first, but never through a
// symbolic link to a directory, nor into skip_dir); anything else is taken as
// an image as it is, so that a file named explicitly is processed whatever its
// name, and one that does not exist fails like any other unreadable image.
// A file reached twice (named twice, or also found in a directory) is kept at
// its first place only.
collected_images collect_images(const std::vector<std::string> &inputs, bool recursive,
                               const std::string &skip_dir);

// The directory of an image's result: beside it with output_dir empty,
// otherwise output_dir/SUBDIR.
std::string result_directory(const found_image &image, const std::string &output_dir);

// The output path of each image, in the same order. With output_dir empty,
// NAME.out.png beside the image, otherwise output_dir/SUBDIR/NAME.png (the
// tree below a directory input mirrored), where NAME is the image's file name
// without its extension. A name the manifest of that directory records for
// the image goes to it again, if it ends as this run's names do. A name
// that is one of the images (a hard link to one too), was given to an
// earlier image, or is recorded for another image that still exists and
// whose result is still there, is not free: then NAME-EXT (EXT the image's
// extension as written), then NAME-EXT-1, -2, ..., the first of those that
// is free. Every result directory must be held in folders.
std::vector<std::string> name_outputs(const std::vector<found_image> &images, const std::string &output_dir,
                                      output_folders &folders);

}  // namespace bgrm_tool

#endif
