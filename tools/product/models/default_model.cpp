// SPDX-License-Identifier: MIT
#include "default_model.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>


namespace fs = std::filesystem;

namespace bgrm_tool {

namespace {

const char k_cache_subdir[] = "tavrimel-bgrm/models";
// The tool's share directory relative to its own (set by the build from the
// install directories), and what lives there.
const char k_share_from_bin[] = BGRM_SHARE_FROM_BIN;
const char k_share_models_subdir[] = "models";
// The tool's directory inside a share directory such as /usr/share.
const char k_share_subdir[] = "tavrimel-bgrm";
const char k_installed_prepare_script[] = "prepare_model.sh";
const char k_repository_prepare_script[] = "scripts/prepare_model.sh";

std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// <directory of bgrm>/../share/tavrimel-bgrm, or "" when /proc cannot say.
std::string share_dir() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    return (self.parent_path() / k_share_from_bin).lexically_normal().string();
}

bool is_file(const std::string &path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// ${XDG_DATA_DIRS:-/usr/local/share:/usr/share}, absolute entries only.
std::vector<std::string> system_data_dirs() {
    std::string list = env("XDG_DATA_DIRS");
    if (list.empty()) list = "/usr/local/share:/usr/share";
    std::vector<std::string> dirs;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        const std::string entry = list.substr(start, end - start);
        if (!entry.empty() && entry[0] == '/') dirs.push_back(entry);
        start = end + 1;
    }
    return dirs;
}

}  // namespace

// Expanded as the shell does it in scripts/prepare_model.sh, so that both
// agree on the place: an empty variable counts as unset.
std::string cache_home() {
    const std::string xdg = env("XDG_CACHE_HOME");
    if (!xdg.empty()) return xdg;
    const std::string home = env("HOME");
    if (home.empty()) return "";
    return (fs::path(home) / ".cache").string();
}

std::vector<std::string> model_places(const std::string &name, const std::vector<std::string> &data_dirs) {
    const std::string file = name + ".onnx";
    std::vector<std::string> places;
    auto add = [&](const fs::path &place) {
        const std::string text = place.lexically_normal().string();
        if (std::find(places.begin(), places.end(), text) == places.end()) places.push_back(text);
    };
    const std::string cache = cache_home();
    if (!cache.empty()) add(fs::path(cache) / k_cache_subdir / file);
    for (const std::string &dir : data_dirs)
        if (!dir.empty()) add(fs::path(dir) / k_share_subdir / k_share_models_subdir / file);
    const std::string share = share_dir();
    if (!share.empty()) add(fs::path(share) / k_share_models_subdir / file);
    for (const std::string &dir : system_data_dirs()) add(fs::path(dir) / k_share_subdir / k_share_models_subdir / file);
    return places;
}

std::string find_prepared_model(const std::string &name, const std::vector<std::string> &data_dirs) {
    for (const std::string &place : model_places(name, data_dirs))
        if (is_file(place)) return place;
    return "";
}

std::string prepare_command() {
    const std::string share = share_dir();
    if (!share.empty()) {
        const std::string installed = (fs::path(share) / k_installed_prepare_script).string();
        if (is_file(installed)) return installed;
    }
    return k_repository_prepare_script;
}

}  // namespace bgrm_tool
