#include "inputs.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "file_names.h"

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

}  // namespace

bool has_image_extension(const std::string &file_name) {
    for (const char *extension : k_image_extensions)
        if (has_extension(file_name, extension)) return true;
    return false;
}

bool is_earlier_result(const std::string &file_name) {
    return ends_with(lower_case(file_name), k_result_suffix);
}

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

std::vector<std::string> name_outputs(const std::vector<found_image> &images,
                                      const std::string &output_dir) {
    std::set<std::string> taken;
    for (const found_image &image : images) taken.insert(path_identity(image.path));

    std::vector<std::string> outputs;
    outputs.reserve(images.size());
    for (const found_image &image : images) {
        const fs::path input(image.path);
        const fs::path dir = output_dir.empty() ? input.parent_path() : fs::path(output_dir) / image.subdir;
        const std::string stem = input.stem().string();
        const char *suffix = output_dir.empty() ? k_result_suffix : k_result_in_dir_suffix;

        fs::path candidate;
        std::string key;
        for (unsigned n = 0;; ++n) {
            const std::string name = stem + (n == 0 ? std::string() : "-" + std::to_string(n)) + suffix;
            candidate = dir / name;
            key = path_identity(candidate);
            if (taken.count(key) == 0) break;
        }
        taken.insert(key);
        outputs.push_back(candidate.string());
    }
    return outputs;
}

}  // namespace bgrm_tool
