// SPDX-License-Identifier: MIT
#include "inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "file_names.h"
#include "output_folders.h"

namespace fs = std::filesystem;

namespace bgrm_tool {

namespace {

const char *const k_image_extensions[] = {".png", ".jpg", ".jpeg", ".bmp", ".gif", ".psd", ".pic", ".pgm",
                                          ".ppm", ".pnm", ".hdr", ".tga", ".webp", ".tif", ".tiff", ".heic",
                                          ".heif", ".hif", ".avif"};
const char k_result_suffix[] = ".out.png";  // beside the input
const char k_result_in_dir_suffix[] = ".png"; // in the -d directory

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class image_collector {
public:
    image_collector(bool recursive, const std::string &skip_dir)
        : recursive_(recursive), skip_key_(skip_dir.empty() ? std::string() : path_identity(skip_dir)) {}

    void add_image(const fs::path &path, const fs::path &subdir = {}) {
        if (seen_.insert(path_identity(path)).second) result_.images.push_back({path.string(), subdir.string()});
    }

    void scan(const fs::path &dir, const fs::path &subdir = {}) {
        std::error_code ec;
        std::vector<fs::directory_entry> entries;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(*it);
        if (ec) {
            result_.scan_errors.push_back("cannot read directory " + dir.string() + ": " + ec.message());
            return;
        }
        std::sort(entries.begin(), entries.end(), [](const fs::directory_entry &a, const fs::directory_entry &b) {
            return a.path().filename().string() < b.path().filename().string();
        });

        for (const fs::directory_entry &entry : entries) {
            const std::string name = entry.path().filename().string();
            if (is_own_file(name)) continue;
            const fs::file_status status = entry.status(ec);  // follows links to files
            if (ec) continue;                                  // a dangling link
            if (fs::is_directory(status)) {
                // Links to directories are not followed, so a link cycle
                // cannot make the scan endless.
                if (!recursive_ || entry.is_symlink(ec)) continue;
                if (!skip_key_.empty() && path_identity(entry.path()) == skip_key_) continue;
                scan(entry.path(), subdir / name);
            } else if (fs::is_regular_file(status) && has_image_extension(name) && !is_earlier_result(name)) {
                add_image(entry.path(), subdir);
            }
        }
    }

    collected_images take() { return std::move(result_); }

private:
    bool recursive_;
    std::string skip_key_;
    std::set<std::string> seen_;
    collected_images result_;
};

using file_key = std::pair<dev_t, ino_t>;

// The (device, inode) of an existing file: a hard link to an input is the
// input, whatever its name.
bool key_of(const std::string &path, file_key &key) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return false;
    key = {status.st_dev, status.st_ino};
    return true;
}

// Chooses result names: never an input, never a name already given in this
// run, and never a name the manifest there gives to another input that still
// exists and whose result is still there.
class output_namer {
public:
    output_namer(const std::vector<found_image> &images, output_folders &folders) : folders_(folders) {
        for (const found_image &image : images) {
            inputs_.insert(path_identity(image.path));
            file_key key;
            if (key_of(image.path, key)) input_keys_.insert(key);
        }
    }

    // The name the manifest of dir records for input, if it is one this run
    // would give (it ends in suffix) and is still free; else "".
    std::string recorded_name(const std::string &input, const fs::path &dir, const char *suffix) {
        const std::string identity = path_identity(input);
        const auto &by_input = recorded_names(dir);
        for (auto [at, end] = by_input.equal_range(identity); at != end; ++at) {
            const fs::path candidate = dir / at->second;
            if (ends_with(at->second, suffix) && is_free(candidate, identity)) return take(candidate);
        }
        return "";
    }

    // STEM SUFFIX, else STEM-EXT SUFFIX (EXT the input's extension as
    // written), else STEM-EXT-1 SUFFIX, -2 and so on.
    std::string new_name(const std::string &input, const fs::path &dir, const char *suffix) {
        const fs::path path(input);
        const std::string stem = path.stem().string();
        const std::string extension = path.extension().string();
        const std::string tagged = extension.size() > 1 ? stem + "-" + extension.substr(1) : stem;
        const std::string identity = path_identity(input);
        fs::path candidate = dir / (stem + suffix);
        for (unsigned n = 0; !is_free(candidate, identity); ++n)
            candidate = dir / (tagged + (n == 0 ? std::string() : "-" + std::to_string(n)) + suffix);
        return take(candidate);
    }

private:
    const manifest &manifest_of(const fs::path &dir) {
        static const manifest none;
        const output_folder *folder = folders_.of(dir.string());
        return folder ? folder->records() : none;
    }

    // The names dir's manifest records, by the input each went to.
    const std::multimap<std::string, std::string> &recorded_names(const fs::path &dir) {
        const std::string key = path_identity(dir.empty() ? "." : dir.string());
        auto found = names_by_input_.find(key);
        if (found != names_by_input_.end()) return found->second;
        std::multimap<std::string, std::string> &names = names_by_input_[key];
        for (const auto &[name, entry] : manifest_of(dir)) names.emplace(entry.input, name);
        return names;
    }

    bool is_free(const fs::path &candidate, const std::string &input_identity) {
        const std::string key = path_identity(candidate.string());
        if (inputs_.count(key) != 0 || given_.count(key) != 0) return false;
        file_key inode;
        if (key_of(candidate.string(), inode) && input_keys_.count(inode) != 0) return false;
        const auto &entries = manifest_of(candidate.parent_path());
        const auto recorded = entries.find(candidate.filename().string());
        if (recorded == entries.end() || recorded->second.input == input_identity) return true;
        // Another input's result: its name stays its own while both are there.
        return !(stamp_of(recorded->second.input).exists && stamp_of(candidate.string()).exists);
    }

    std::string take(const fs::path &candidate) {
        given_.insert(path_identity(candidate.string()));
        return candidate.string();
    }

    std::set<std::string> inputs_;
    std::set<file_key> input_keys_;
    std::set<std::string> given_;
    output_folders &folders_;
    std::map<std::string, std::multimap<std::string, std::string>> names_by_input_;
};

}  // namespace

bool has_image_extension(const std::string &file_name) {
    for (const char *extension : k_image_extensions)
        if (has_extension(file_name, extension)) return true;
    return false;
}

bool is_earlier_result(const std::string &file_name) {
    return ends_with(lower_case(file_name), k_result_suffix);
}

bool is_own_file(const std::string &file_name) { return file_name.compare(0, 6, ".bgrm-") == 0; }

collected_images collect_images(const std::vector<std::string> &inputs, bool recursive,
                               const std::string &skip_dir) {
    image_collector collector(recursive, skip_dir);
    for (const std::string &input : inputs) {
        std::error_code ec;
        if (fs::is_directory(input, ec))
            collector.scan(input);
        else
            collector.add_image(input);
    }
    return collector.take();
}

std::string result_directory(const found_image &image, const std::string &output_dir) {
    if (output_dir.empty()) return fs::path(image.path).parent_path().string();
    return image.subdir.empty() ? output_dir : (fs::path(output_dir) / image.subdir).string();
}

std::vector<std::string> name_outputs(const std::vector<found_image> &images, const std::string &output_dir,
                                      output_folders &folders) {
    output_namer namer(images, folders);
    std::vector<std::string> outputs(images.size());
    std::vector<fs::path> dirs;
    for (const found_image &image : images) dirs.emplace_back(result_directory(image, output_dir));
    const char *suffix = output_dir.empty() ? k_result_suffix : k_result_in_dir_suffix;
    // Names an earlier run gave first, so that the others are named around them.
    for (std::size_t i = 0; i < images.size(); ++i) outputs[i] = namer.recorded_name(images[i].path, dirs[i], suffix);
    for (std::size_t i = 0; i < images.size(); ++i)
        if (outputs[i].empty()) outputs[i] = namer.new_name(images[i].path, dirs[i], suffix);
    return outputs;
}

}  // namespace bgrm_tool
