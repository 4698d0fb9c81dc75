// SPDX-License-Identifier: MIT
#include "default_model.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "model_catalog.h"

namespace fs = std::filesystem;

namespace bgrm_tool {

namespace {

const char k_cache_subdir[] = "tavrimel-bgrm/models";
// The tool's share directory relative to its own (set by the build from the
// install directories), and what lives there.
const char k_share_from_bin[] = BGRM_SHARE_FROM_BIN;
const char k_share_models_subdir[] = "models";
const char k_installed_prepare_script[] = "prepare_model.sh";
const char k_repository_prepare_script[] = "scripts/prepare_model.sh";

std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// ${XDG_CACHE_HOME:-$HOME/.cache}, expanded as the shell does it in
// scripts/prepare_model.sh, so that both agree on the place: an empty
// variable counts as unset.
std::string cache_home() {
    const std::string xdg = env("XDG_CACHE_HOME");
    if (!xdg.empty()) return xdg;
    const std::string home = env("HOME");
    if (home.empty()) return "";
    return (fs::path(home) / ".cache").string();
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

}  // namespace

std::vector<std::string> model_places(const std::string &name) {
    const std::string file = name + ".onnx";
    std::vector<std::string> places;
    const std::string cache = cache_home();
    if (!cache.empty()) places.push_back((fs::path(cache) / k_cache_subdir / file).string());
    const std::string share = share_dir();
    if (!share.empty()) places.push_back((fs::path(share) / k_share_models_subdir / file).string());
    return places;
}

std::string find_prepared_model(const std::string &name) {
    for (const std::string &place : model_places(name))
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

model_choice choose_model(const std::string &option) {
    if (!option.empty() && !find_known_model(option)) return {option, ""};
    if (option.empty()) {
        const std::string from_env = env("BGRM_MODEL");
        if (!from_env.empty() && is_file(from_env)) return {from_env, ""};
    }
    const std::string name = option.empty() ? k_default_model_name : option;
    const std::string found = find_prepared_model(name);
    if (!found.empty()) return {found, ""};
    if (option.empty())
        return {"", "bgrm: no default model found; prepare it with: " + prepare_command() + " (or pass -m MODEL)\n"};
    return {"", "bgrm: model '" + name + "' not found; prepare it with: " + prepare_command() + " " + name +
                    " (or pass -m MODEL)\n"};
}

}  // namespace bgrm_tool
