// SPDX-License-Identifier: MIT
#include "serve_main.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "exit_status.h"
#include "interruption.h"
#include "job_directory.h"
#include "model_resolver.h"
#include "temporary_directory.h"
#include "worker_count.h"
#include "worker_pool.h"
#include "auth.h"
#include "http_daemon.h"
#include "http_service.h"
#include "job_files.h"
#include "serve_options.h"

namespace bgrm_tool {

namespace {

// Brings the server up step by step and takes it down again: options, token, model, private
// directory, workers, listener, then a wait for a stop signal. A step that fails writes its reason
// and returns an exit status before the next one starts; a wrong command line and a failed start
// have different statuses. Stop signals are blocked before the pool and the listener start, then
// polled while the workers load and waited for afterwards. The parts are locals of run_serve, each
// declared after those it refers to, so they are destroyed in the reverse order.
int usage_error(const tool_console &console, const std::string &reason) {
    console.write("bgrm serve: " + reason + "\nTry 'bgrm serve --help'.\n");
    return k_exit_usage;
}

int cannot_start(const tool_console &console, const std::string &reason) {
    console.write("bgrm serve: " + reason + "\n");
    return k_exit_cannot_start;
}

// Room for every connection allowed, beside the workers' pipes and the
// files of the requests.
unsigned connections_within_descriptors(unsigned wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    if (limit.rlim_cur < limit.rlim_max) {
        // An unprivileged process may raise its soft limit up to the hard one. The limit is read
        // again because setrlimit can fail, and then the old value still counts.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    constexpr rlim_t k_reserved = 128;
    // For 1000 connections a limit of 1128 or more gives all 1000, and 1024 gives 896. A limit of
    // 256 or less is halved instead, 200 to 100, since below 128 the unsigned subtraction would
    // wrap round to a huge number.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted + k_reserved) return wanted;
    return static_cast<unsigned>(limit.rlim_cur > 2 * k_reserved ? limit.rlim_cur - k_reserved : limit.rlim_cur / 2);
}

// "::1" becomes "[::1]", so that its colons are not read as the one before the port.
std::string url_host(const std::string &host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// SIGTERM and SIGINT are taken by one thread with sigwait, so they are
// blocked in every thread, and that before the first thread starts.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// A stop signal that has come (they are blocked, so it waits), taken; or 0.
int take_stop_signal(const sigset_t &signals) {
    // A zero timeout makes this a poll: with no signal pending it returns -1 at once. A signal it
    // returns is no longer pending, so the caller must remember it.
    const timespec now{0, 0};
    const int taken = sigtimedwait(&signals, nullptr, &now);
    return taken > 0 ? taken : 0;
}

}  // namespace

bool is_serve_invocation(int argc, char **argv) { return argc >= 2 && std::strcmp(argv[1], "serve") == 0; }

int run_serve(int argc, char **argv, tool_console &console) {
    const serve_parse_result parsed = parse_serve_options(argc, argv);
    if (!parsed.error.empty()) return usage_error(console, parsed.error);
    const serve_options &options = parsed.options;
    if (options.help) {
        std::fputs(serve_help_text().c_str(), stdout);
        return k_exit_ok;
    }
    // Checked before any file is read or worker started: beyond loopback, either a token or an
    // explicit --no-auth is required.
    if (!is_loopback_host(options.host) && options.token_file.empty() && !options.no_auth)
        return usage_error(console, "listening on " + options.host +
                                        ", which is not a loopback address, needs --token-file FILE (or --no-auth)");
    const std::optional<unsigned> asked = parse_worker_count(options.jobs);
    if (!asked) return usage_error(console, worker_count_usage());

    service_settings settings;
    if (!options.token_file.empty()) {
        std::string error;
        settings.token = read_token_file(options.token_file, error);
        // An empty token tells the service that none is asked for, so a file that yields none must
        // end the start here; going on would open the server to everyone.
        if (settings.token.empty()) return cannot_start(console, error);
    }
    // Resolved before the pool starts, so that its workers only load a prepared file.
    model_lookup lookup = reporting_lookup([&console](const std::string &text) { console.write(text); },
                                           console.is_terminal(), console.columns(), "bgrm serve");
    lookup.models_dir = options.models_dir;
    const resolved_model resolved = resolve_model(options.model, lookup);
    if (!resolved.ok()) {
        lookup.log(printable_name(resolved.error));
        // Stop signals are not blocked yet at this point, so an interruption while the model is
        // fetched or prepared is seen through interruption_requested and gets its own exit status.
        return interruption_requested() ? interrupted_exit_status(interruption_signal()) : k_exit_cannot_start;
    }
    const std::string &model = resolved.path;
    const unsigned workers = resolve_worker_count(*asked, std::numeric_limits<std::size_t>::max());

    // What servers, pools and jobs killed before they could clean up left in
    // $TMPDIR; a live one's directory is never taken.
    for (const char *prefix : {k_serve_directory_prefix, k_pool_directory_prefix, k_job_directory_prefix})
        sweep_temporary_directories(temporary_root(), prefix);
    private_directory files;
    if (!files.ok()) return cannot_start(console, files.error());

    const sigset_t signals = stop_signals();
    // Threads inherit the mask of the thread that creates them, so this comes before the pool.
    // From here on a stop signal stays pending until it is taken, instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a pipe or socket whose other end has gone then fails with EPIPE instead of
    // killing the server.
    signal(SIGPIPE, SIG_IGN);

    pool_settings pool_choice = pool_settings_for(model, workers);
    pool_choice.start_timeout = std::chrono::milliseconds(std::lround(options.start_timeout_seconds * 1000));
    worker_pool pool(pool_choice);
    // A stop signal while the workers load the model ends the start.
    int stop_signal = 0;
    // The callback keeps the signal as well as testing it, because taking it removes it and
    // nothing later could tell which one came.
    const pool_start started = pool.start([&] { return (stop_signal = take_stop_signal(signals)) != 0; });
    // Tested before started.ok(), so that a start cut short on request ends with k_exit_ok and is
    // not reported as a failure.
    if (stop_signal != 0) {
        console.write(std::string("bgrm serve: ") + strsignal(stop_signal) + " while the workers started: stopped\n");
        return k_exit_ok;
    }
    if (!started.ok())
        return cannot_start(console, started.model_refused ? "cannot load model " + model + ": " + started.failure
                                                           : "cannot start the workers: " + started.failure);

    // 0 means that no queue was given. Three workers then get a queue of 12, and the admit limit
    // below is 15.
    const std::size_t queue = options.queue != 0 ? options.queue : 4 * static_cast<std::size_t>(workers);
    settings.max_upload = options.max_upload;
    settings.admit_limit = workers + queue;
    settings.timeout = std::chrono::duration<double>(options.timeout_seconds);
    settings.log_requests = !options.quiet;

    settings.max_pixels = options.max_pixels;
    settings.read_timeout = std::chrono::duration<double>(options.read_timeout_seconds);
    settings.upload_timeout = std::chrono::duration<double>(options.upload_timeout_seconds);
    settings.spool = {options.upload_space, options.client_upload_space};
    // The first match wins, so a model kept under the temporary directory is called a temporary
    // file. The model's two empty names mean that only its exact path is replaced.
    settings.private_paths = {{temporary_root(), "the temporary directory", "a temporary file", "a temporary directory"},
                              {model, "the model", "", ""}};
    http_service service(settings, pool, files, console);

    daemon_settings listening;
    listening.host = options.host;
    listening.port = options.port;
    listening.max_connections = connections_within_descriptors(options.max_connections);
    // The total may just have been lowered to fit the descriptors, so one client's share is capped
    // by it too.
    listening.max_client_connections = std::min(options.max_client_connections, listening.max_connections);
    listening.read_timeout = settings.read_timeout;
    http_daemon daemon(listening, service);
    const std::string not_listening = daemon.start();
    if (!not_listening.empty())
        return cannot_start(console, "cannot listen on " + url_host(options.host) + ":" + std::to_string(options.port) +
                                         ": " + not_listening);
    // The port comes from the daemon, not from the options, since port 0 does not say which one
    // was taken.
    console.write("bgrm serve: listening on http://" + url_host(options.host) + ":" + std::to_string(daemon.port()) +
                  "/ with " + std::to_string(workers) + " worker" + (workers == 1 ? "" : "s") + ", queue " +
                  std::to_string(queue) + "\n");

    int signal_number = 0;
    sigwait(&signals, &signal_number);
    console.write(std::string("bgrm serve: ") + strsignal(signal_number) +
                  ": finishing the running requests, refusing new ones\n");
    // The listener stops before the pool: the requests still being finished need the workers for
    // their results.
    daemon.stop();
    pool.finish();
    console.write("bgrm serve: stopped\n");
    return k_exit_ok;
}

}  // namespace bgrm_tool
