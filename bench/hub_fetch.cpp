// SPDX-License-Identifier: MIT
// What fetching a file from the model hub costs: into an empty cache (the
// question, the download, the SHA-256, the links), again with the file
// cached (the question alone), and offline (the cache alone). Each fetch
// runs in a child process of its own, so its peak resident size is its own;
// a child that fetches nothing gives the floor. The hub is the one the
// environment names (HF_ENDPOINT and the other HF_* variables).
//
// usage: bgrm_bench_hub [--repeats N] [ORG/NAME PATH]
//   default: Xenova/all-MiniLM-L6-v2 onnx/model_quantized.onnx (23 MB)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hub_client.h"
#include "report.h"
#include "timing.h"

namespace fs = std::filesystem;
using namespace bgrm_tool;

namespace {

struct child_run {
    double seconds = 0;
    double peak_bytes = 0;
    bool ok = false;
};

// Runs fetch in a child; its wall time and peak resident size.
child_run in_child(const std::function<bool()> &fetch) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(fetch() ? 0 : 1);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    child_run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_bytes = double(usage.ru_maxrss) * 1024;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

bool fetched(const hub_file &file, const hub_settings &settings, bool must_download) {
    const hub_fetch_result result = fetch_from_hub(file, settings);
    if (!result.ok()) std::fprintf(stderr, "bgrm_bench_hub: %s\n", result.error.c_str());
    return result.ok() && result.downloaded == must_download;
}

}  // namespace

int main(int argc, char **argv) {
    int repeats = 5;
    hub_file file{"Xenova/all-MiniLM-L6-v2", "onnx/model_quantized.onnx"};
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc)
            repeats = std::atoi(argv[++i]);
        else
            names.push_back(argv[i]);
    }
    if (names.size() == 2) {
        file.repo = names[0];
        file.path = names[1];
    }
    if ((names.size() != 0 && names.size() != 2) || repeats < 1) {
        std::fprintf(stderr, "usage: bgrm_bench_hub [--repeats N] [ORG/NAME PATH]\n");
        return 2;
    }
    hub_settings settings = hub_settings_from_environment();
    if (!settings.problem.empty()) {
        std::fprintf(stderr, "bgrm_bench_hub: %s\n", settings.problem.c_str());
        return 1;
    }
    char cache_template[] = "/tmp/bgrm-bench-hub-XXXXXX";
    if (!mkdtemp(cache_template)) return 1;
    settings.cache_dir = std::string(cache_template) + "/hub";
    hub_settings offline = settings;
    offline.offline = true;

    std::vector<child_run> empty, filled, cache_only, nothing;
    for (int round = 0; round < repeats; ++round) {
        fs::remove_all(settings.cache_dir);
        nothing.push_back(in_child([] { return true; }));
        empty.push_back(in_child([&] { return fetched(file, settings, true); }));
        filled.push_back(in_child([&] { return fetched(file, settings, false); }));
        cache_only.push_back(in_child([&] { return fetched(file, offline, false); }));
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(find_in_hub_cache(file, settings).path, ec);
    fs::remove_all(cache_template);

    std::printf("Fetching %s from %s (%.1f MB), %d rounds, each fetch a process of its own\n\n",
                hub_file_name(file).c_str(), settings.endpoint.c_str(), double(size) / 1e6, repeats);
    std::vector<bench::text_row> rows;
    for (const auto &[name, runs] : {std::make_pair("empty cache: ask, download, check, link", &empty),
                                     std::make_pair("file cached: ask only", &filled),
                                     std::make_pair("offline: the cache only", &cache_only),
                                     std::make_pair("a child that fetches nothing", &nothing)}) {
        bench::samples seconds;
        double peak = 0;
        bool ok = true;
        for (const child_run &run : *runs) {
            seconds.seconds.push_back(run.seconds);
            peak = std::max(peak, run.peak_bytes);
            ok = ok && run.ok;
        }
        rows.push_back({name, ok ? bench::format_number(1000 * seconds.median()) : "failed",
                        bench::format_number(1000 * seconds.min()), bench::format_mib(peak)});
    }
    bench::print_table({"fetch", "median ms", "min ms", "peak RSS MiB"}, rows);
    return 0;
}
