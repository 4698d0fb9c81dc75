// SPDX-License-Identifier: MIT
// The adaptation of models by their recipes and the self-check: time and
// peak memory of each, every run in a child process of its own so that its
// peak resident size is its own (wait4's ru_maxrss).
//
// usage: bgrm_bench_adaptation [--repeats N] NAME=SOURCE.onnx...
// NAME is a built-in recipe (isnet, u2net, ...); SOURCE the model as its
// source gives it (scripts/prepare_model.sh --source NAME FILE).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <onnxruntime_c_api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "onnx_adapter.h"
#include "self_check.h"
#include "timing.h"

namespace {

using namespace bgrm_tool;

// Prints a Markdown table of the time and peak memory that adapting each model and self-checking
// the result take. For each NAME=SOURCE argument, main alternates the two steps, each in a forked
// child; the child sends its time through a pipe and the parent takes the peak from wait4. The
// steps meet only in the adapted file on disk, so the adaptation has to come before the check. A
// failed run travels as a time of -1 through add into main, which turns it into the exit status.
struct run {
    double seconds = -1;
    long peak_kib = -1;
};

// Runs body in a child; its time as the child measured it, and its peak.
template <typename Body>
run in_child(Body body) {
    // The child works on a copy of the parent's memory, so its time can't come back through a
    // variable and needs the pipe.
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The clock starts inside the child, which keeps the cost of fork and of process exit out
        // of the figure.
        const auto started = std::chrono::steady_clock::now();
        const bool ok = body();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const ssize_t wrote = write(fds[1], &seconds, sizeof seconds);
        // _exit leaves the stdio buffers copied from the parent unflushed; with exit, table rows
        // still waiting in stdout would be printed again by each child.
        _exit(ok && wrote == ssize_t(sizeof seconds) ? 0 : 1);
    }
    // The parent must drop its own write end, or the read below would never see end of file when
    // the child dies without sending a time.
    close(fds[1]);
    run result;
    double seconds = -1;
    if (read(fds[0], &seconds, sizeof seconds) == ssize_t(sizeof seconds)) result.seconds = seconds;
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage would mix all children waited
    // for. A time that did arrive is discarded again if the child failed or was killed.
    if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        result.peak_kib = usage.ru_maxrss;
    else
        result.seconds = -1;
    return result;
}

struct figures {
    bench::samples seconds;
    long peak_kib = 0;
};

void add(figures &f, const run &r) {
    // A failed run's -1 is kept among the times on purpose, since it pulls the minimum below zero.
    // The peak is the largest of the runs: 812, -1 and 905 give 905.
    f.seconds.seconds.push_back(r.seconds);
    f.peak_kib = std::max(f.peak_kib, r.peak_kib);
}

}  // namespace

int main(int argc, char **argv) {
    int repeats = 3;
    std::vector<std::pair<std::string, std::string>> models;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Without a number after it, --repeats falls through to the usage message.
        if (arg == "--repeats" && i + 1 < argc) {
            repeats = std::atoi(argv[++i]);
        } else if (arg.find('=') != std::string::npos) {
            // Splits at the first '=', so the path may contain more of them: isnet=/m/a=b.onnx
            // gives isnet and /m/a=b.onnx.
            models.emplace_back(arg.substr(0, arg.find('=')), arg.substr(arg.find('=') + 1));
        } else {
            std::fprintf(stderr, "usage: bgrm_bench_adaptation [--repeats N] NAME=SOURCE.onnx...\n");
            return 2;
        }
    }
    // The process id keeps benches that run at the same time out of each other's files.
    const std::string work = std::filesystem::temp_directory_path() / ("bgrm-bench-adaptation-" + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    std::printf("| model | source | adaptation | its peak memory | self-check | its peak memory |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    int status = 0;
    for (const auto &[name, source] : models) {
        const model_recipe *recipe = find_builtin_recipe(name);
        if (!recipe) {
            std::fprintf(stderr, "bgrm_bench_adaptation: no built-in recipe %s\n", name.c_str());
            return 2;
        }
        const std::string adapted = work + "/" + name + ".onnx";
        figures adapting, checking;
        for (int r = 0; r < repeats; ++r) {
            add(adapting, in_child([&] {
                    const adaptation_result result = adapt_model(source, *recipe, adapted);
                    if (!result.error.empty()) std::fprintf(stderr, "%s: %s\n", name.c_str(), result.error.c_str());
                    return result.error.empty();
                }));
            // Reads the file the adaptation child has just written; in_child returns only after
            // its child has ended, so that file is no longer being written.
            add(checking, in_child([&] {
                    const self_check_result result = self_check_model(adapted, recipe->picture);
                    if (!result.error.empty()) std::fprintf(stderr, "%s: %s\n", name.c_str(), result.error.c_str());
                    return result.error.empty();
                }));
        }
        // One failed run in either step is enough to make the minimum negative.
        const bool failed = adapting.seconds.min() < 0 || checking.seconds.min() < 0;
        // Once set, the status stays 1 even if later models succeed.
        status |= failed;
        std::printf("| %s | %.1f MB | %.2f s | %.0f MB | %.2f s | %.0f MB |\n", name.c_str(),
                    double(std::filesystem::file_size(source)) / 1e6, adapting.seconds.median(),
                    double(adapting.peak_kib) / 1024, checking.seconds.median(), double(checking.peak_kib) / 1024);
    }
    std::filesystem::remove_all(work);
    std::printf("\nmedians of %d runs each; peak memory: the largest resident size of a run's process; "
                "ONNX Runtime %s\n",
                repeats, OrtGetApiBase()->GetVersionString());
    return status;
}
