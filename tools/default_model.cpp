/*
 * Lists the places a model may be, from environment variables and the location of the running
 * program, and picks the first that holds a file. Nothing is cached, so each call looks at the
 * environment and the file system afresh.
 */
#include "default_model.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace bgrm_cli {

namespace {

const char k_model_file[] = "isnet-320.onnx";
const char k_cache_subdir[] = "tavrimel-bgrm/models";
const char k_share_subdir[] = "../share/tavrimel-bgrm";

std::string env(const char *name) {
    // getenv gives null for an unset variable, from which a string must not be built.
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

std::string executable_dir() {
    std::error_code ec;
    // On Linux this link names the running binary, whatever the working directory or PATH.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.parent_path().string();
}

}  // namespace

std::vector<std::string> default_model_candidates() {
    std::vector<std::string> candidates;
    const std::string from_env = env("BGRM_MODEL");
    if (!from_env.empty()) candidates.push_back(from_env);
    const std::string cache = cache_home();
    if (!cache.empty()) candidates.push_back((fs::path(cache) / k_cache_subdir / k_model_file).string());
    const std::string exe_dir = executable_dir();
    // The ".." is folded in the text alone: /opt/x/bin gives
    // /opt/x/share/tavrimel-bgrm/isnet-320.onnx.
    if (!exe_dir.empty())
        candidates.push_back((fs::path(exe_dir) / k_share_subdir / k_model_file).lexically_normal().string());
    return candidates;
}

std::string find_default_model() {
    for (const std::string &candidate : default_model_candidates()) {
        std::error_code ec;
        // With ec, a path that cannot be examined counts as absent instead of throwing, and the
        // search goes on, even past BGRM_MODEL.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return "";
}

}  // namespace bgrm_cli
