#include "serve_main.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include <httplib.h>

#include "default_model.h"
#include "exit_status.h"
#include "worker_count.h"
#include "worker_pool.h"
#include "auth.h"
#include "http_service.h"
#include "job_files.h"
#include "serve_options.h"

namespace bgrm_tool {

namespace {

// Connection threads beyond the image requests' places, so that /healthz,
// /metrics and the page are answered while every place is taken.
constexpr std::size_t k_spare_threads = 8;
constexpr std::size_t k_keep_alive_requests = 100;
constexpr int k_listen_backlog = 256;

int usage_error(const tool_console &console, const std::string &reason) {
    console.write("bgrm serve: " + reason + "\nTry 'bgrm serve --help'.\n");
    return k_exit_usage;
}

int cannot_start(const tool_console &console, const std::string &reason) {
    console.write("bgrm serve: " + reason + "\n");
    return k_exit_cannot_start;
}

// --read-timeout bounds a silent client both ways: while it sends the request
// and while it takes the reply.
void set_timeouts(httplib::Server &server, double seconds) {
    const time_t whole = static_cast<time_t>(seconds);
    const time_t micro = static_cast<time_t>(std::lround((seconds - static_cast<double>(whole)) * 1e6));
    server.set_read_timeout(whole, micro);
    server.set_write_timeout(whole, micro);
}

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
    if (!is_loopback_host(options.host) && options.token_file.empty() && !options.no_auth)
        return usage_error(console, "listening on " + options.host +
                                        ", which is not a loopback address, needs --token-file FILE (or --no-auth)");
    const std::optional<unsigned> asked = parse_worker_count(options.jobs);
    if (!asked) return usage_error(console, worker_count_usage());

    service_settings settings;
    if (!options.token_file.empty()) {
        std::string error;
        settings.token = read_token_file(options.token_file, error);
        if (settings.token.empty()) return cannot_start(console, error);
    }
    const model_choice choice = choose_model(options.model);
    if (!choice.error.empty()) {
        console.write(choice.error);
        return k_exit_cannot_start;
    }
    const std::string &model = choice.path;
    const unsigned workers = resolve_worker_count(*asked, std::numeric_limits<std::size_t>::max());

    private_directory files;
    if (!files.ok()) return cannot_start(console, files.error());

    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    pool_settings pool_choice = pool_settings_for(model, workers);
    pool_choice.start_timeout = std::chrono::milliseconds(std::lround(options.start_timeout_seconds * 1000));
    worker_pool pool(pool_choice);
    // A stop signal while the workers load the model ends the start.
    int stop_signal = 0;
    const std::string failure = pool.start([&] { return (stop_signal = take_stop_signal(signals)) != 0; });
    if (stop_signal != 0) {
        console.write(std::string("bgrm serve: ") + strsignal(stop_signal) + " while the workers started: stopped\n");
        return k_exit_ok;
    }
    if (!failure.empty()) return cannot_start(console, "cannot load model " + model + ": " + failure);

    const std::size_t queue = options.queue != 0 ? options.queue : 4 * static_cast<std::size_t>(workers);
    settings.max_upload = options.max_upload;
    settings.admit_limit = workers + queue;
    settings.timeout = std::chrono::duration<double>(options.timeout_seconds);
    settings.log_requests = !options.quiet;

    httplib::Server server;
    const std::size_t threads = settings.admit_limit + k_spare_threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    set_timeouts(server, options.read_timeout_seconds);
    server.set_keep_alive_max_count(k_keep_alive_requests);
    // An idle kept-alive connection holds a thread like a slow client does;
    // and a refused request whose body was left unread ends only here.
    server.set_keep_alive_timeout(std::max<time_t>(1, static_cast<time_t>(std::ceil(options.read_timeout_seconds))));
    http_service service(settings, pool, files, console);
    service.install(server);

    // The library listens with a backlog of 5, so a burst of new
    // connections waits out SYN retransmits (a second or more); the
    // listening socket is given a deeper queue once bound.
    int listening_fd = -1;
    server.set_socket_options([&listening_fd](int fd) {
        httplib::default_socket_options(fd);
        listening_fd = fd;
    });
    const int port = options.port == 0 ? server.bind_to_any_port(options.host)
                                       : (server.bind_to_port(options.host, options.port) ? options.port : -1);
    if (port <= 0) return cannot_start(console, "cannot listen on " + url_host(options.host) + ":" + std::to_string(options.port));
    if (listening_fd >= 0) listen(listening_fd, k_listen_backlog);
    console.write("bgrm serve: listening on http://" + url_host(options.host) + ":" + std::to_string(port) + "/ with " +
                  std::to_string(workers) + " worker" + (workers == 1 ? "" : "s") + ", queue " + std::to_string(queue) +
                  "\n");

    std::atomic<bool> listening_ended{false};
    std::thread stopper([&] {
        int signal_number = 0;
        sigwait(&signals, &signal_number);
        if (listening_ended) return;
        console.write(std::string("bgrm serve: ") + strsignal(signal_number) +
                      ": finishing the running requests, refusing new ones\n");
        // stop() has no effect before the server runs, so it is repeated
        // until the listening loop has seen it.
        while (!listening_ended) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const bool clean = server.listen_after_bind();
    listening_ended = true;
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    pool.finish();
    console.write("bgrm serve: stopped\n");
    return clean ? k_exit_ok : k_exit_cannot_start;
}

}  // namespace bgrm_tool
