// SPDX-License-Identifier: MIT
// The worker pool through its own interface, with a model that holds a
// worker as long as a test needs: jobs spread over the workers,
// a worker killed in the middle of a job, a job past its deadline, a model
// that does not load, and the image's own failures passed through.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "cpu_list.h"
#include "pooled_batch.h"
#include "worker_pool.h"

namespace fs = std::filesystem;
using bgrm_tool::job_failure;
using bgrm_tool::pool_outcome;
using bgrm_tool::pool_result;

namespace {

std::string probe(const std::string &name) { return fixtures::model(name); }

class PoolTest : public ::testing::Test {
protected:
    // Small PNGs, each of its own width. Through stall_on_bright.onnx a dark
    // one (red 0) is done at once and a bright one (red 255) never is.
    std::vector<std::string> inputs(int count, bool bright = false) {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) {
            const std::string file = dir_.path((bright ? "bright" : "in") + std::to_string(next_++) + ".png");
            const int width = 16 + int(paths.size());
            fixtures::write_png(file, width, 12, 3, fixtures::solid(width, 12, 3, bright ? 255 : 0));
            paths.push_back(file);
        }
        return paths;
    }

    std::string output(std::size_t i) const { return dir_.path("out" + std::to_string(i) + ".png"); }

    fixtures::temp_dir dir_;
    int next_ = 0;
};

bgrm_tool::pool_settings settings(const std::string &model, unsigned workers) {
    bgrm_tool::pool_settings s;
    s.model = probe(model);
    s.workers = workers;
    return s;
}

// The worker processes: this process's children.
constexpr const char k_stall[] = "stall_on_bright.onnx";

bgrm_tool::pool_job job_for(const std::string &input, const std::string &output,
                           std::chrono::milliseconds within = std::chrono::hours(1)) {
    return {input, output, {}, std::chrono::steady_clock::now() + within};
}

std::vector<pid_t> children() {
    std::vector<pid_t> pids;
    for (const auto &task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) pids.push_back(pid);
    }
    return pids;
}

bool wait_for(const std::function<bool()> &condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A worker takes one job at a time, so three jobs that never end on their
// own run on three workers at once; the jobs after them go to the workers
// that replace those.
TEST_F(PoolTest, jobs_spread_over_every_worker_and_each_gets_its_own_result) {
    bgrm_tool::worker_pool pool(settings(k_stall, 3));
    ASSERT_EQ(pool.start().failure, "");
    EXPECT_EQ(pool.status().alive, 3u);
    const std::vector<std::string> stalling = inputs(3, true);
    const std::vector<std::string> quick = inputs(6);
    std::vector<bgrm_tool::job_ticket> tickets;
    for (std::size_t i = 0; i < stalling.size(); ++i)
        tickets.push_back(pool.submit(job_for(stalling[i], output(i), std::chrono::milliseconds(1500))));
    for (std::size_t i = 0; i < quick.size(); ++i) tickets.push_back(pool.submit(job_for(quick[i], output(3 + i))));

    std::set<int> stalled_on;
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        const pool_result result = pool.wait(tickets[i]);
        if (i < 3) {
            EXPECT_EQ(result.outcome, pool_outcome::timed_out) << i << ": " << result.failure_text();
            stalled_on.insert(result.worker_pid);
            continue;
        }
        EXPECT_TRUE(result.ok()) << i << ": " << result.failure_text();
        // Each output belongs to its own input: widths differ.
        EXPECT_EQ(fixtures::read_image(output(i)).width, 16 + int(i) - 3) << output(i);
    }
    EXPECT_EQ(stalled_on.size(), 3u);
    EXPECT_TRUE(wait_for([&] { return pool.status().alive == 3; }));
    EXPECT_EQ(pool.status().restarts, 3u);
}

TEST_F(PoolTest, a_worker_killed_mid_job_fails_that_job_only_and_is_replaced) {
    bgrm_tool::worker_pool pool(settings(k_stall, 2));
    ASSERT_EQ(pool.start().failure, "");
    const std::string stalling = inputs(1, true)[0];
    const std::vector<std::string> quick = inputs(5);
    std::vector<bgrm_tool::job_ticket> tickets;
    tickets.push_back(pool.submit(job_for(stalling, output(0))));
    ASSERT_TRUE(wait_for([&] { return pool.status().running == 1; }));
    for (std::size_t i = 0; i < quick.size(); ++i) tickets.push_back(pool.submit(job_for(quick[i], output(1 + i))));
    std::vector<pool_result> done;
    for (std::size_t i = 1; i < tickets.size(); ++i) done.push_back(pool.wait(tickets[i]));

    // The quick jobs all went to the other worker; the stalled one is killed.
    const std::vector<pid_t> workers = children();
    ASSERT_EQ(workers.size(), 2u);
    const pid_t stalled = workers[0] == done[0].worker_pid ? workers[1] : workers[0];
    ASSERT_EQ(kill(stalled, SIGKILL), 0);
    const pool_result killed = pool.wait(tickets[0]);

    EXPECT_EQ(killed.outcome, pool_outcome::worker_died);
    EXPECT_EQ(killed.worker_pid, stalled);
    EXPECT_NE(killed.failure_text().find("killed by signal 9"), std::string::npos) << killed.failure_text();
    EXPECT_FALSE(fs::exists(output(0)));
    for (std::size_t i = 0; i < done.size(); ++i) {
        EXPECT_TRUE(done[i].ok()) << i << ": " << done[i].failure_text();
        EXPECT_TRUE(fs::exists(output(1 + i)));
    }
    ASSERT_TRUE(wait_for([&] { return pool.status().alive == 2; }));
    const bgrm_tool::pool_status status = pool.status();
    EXPECT_EQ(status.restarts, 1u);
    EXPECT_EQ(status.waiting + status.running, 0u);
    auto after = pool.submit(job_for(inputs(1)[0], output(9)));
    EXPECT_TRUE(pool.wait(after).ok());
    EXPECT_EQ(children().size(), 2u);
}

TEST_F(PoolTest, a_job_past_its_deadline_times_out_and_its_worker_is_replaced) {
    bgrm_tool::worker_pool pool(settings(k_stall, 1));
    ASSERT_EQ(pool.start().failure, "");

    auto late = pool.submit(job_for(inputs(1, true)[0], output(0), std::chrono::milliseconds(300)));
    const pool_result timed_out = pool.wait(late);
    EXPECT_EQ(timed_out.outcome, pool_outcome::timed_out) << timed_out.failure_text();

    auto next = pool.submit(job_for(inputs(1)[0], output(1)));
    const pool_result after = pool.wait(next);
    EXPECT_TRUE(after.ok()) << after.failure_text();
    EXPECT_EQ(pool.status().restarts, 1u);
}

TEST_F(PoolTest, cancel_waiting_withdraws_the_jobs_no_worker_took) {
    bgrm_tool::worker_pool pool(settings(k_stall, 1));
    ASSERT_EQ(pool.start().failure, "");
    std::vector<bgrm_tool::job_ticket> tickets;
    tickets.push_back(pool.submit(job_for(inputs(1, true)[0], output(0), std::chrono::milliseconds(1000))));
    const std::vector<std::string> quick = inputs(3);
    for (std::size_t i = 0; i < quick.size(); ++i) tickets.push_back(pool.submit(job_for(quick[i], output(1 + i))));
    ASSERT_TRUE(wait_for([&] { return pool.status().running == 1; }));

    EXPECT_EQ(pool.cancel_waiting(), 3u);

    EXPECT_EQ(pool.wait(tickets[0]).outcome, pool_outcome::timed_out);
    for (std::size_t i = 1; i < tickets.size(); ++i) {
        EXPECT_EQ(pool.wait(tickets[i]).outcome, pool_outcome::cancelled);
        EXPECT_FALSE(fs::exists(output(i)));
    }
}

TEST_F(PoolTest, the_images_own_failures_come_back_as_the_worker_found_them) {
    bgrm_tool::worker_pool pool(settings("red_plane.onnx", 2));
    ASSERT_EQ(pool.start().failure, "");
    const std::string text = dir_.path("notes.png");
    std::ofstream(text) << "just some words, not a picture\n";
    const std::string missing = dir_.path("missing.png");

    std::vector<bgrm_tool::job_ticket> tickets;
    tickets.push_back(pool.submit(job_for(text, output(0))));
    tickets.push_back(pool.submit(job_for(missing, output(1))));
    std::vector<pool_result> results;
    for (auto &ticket : tickets) results.push_back(pool.wait(ticket));

    ASSERT_EQ(results[0].outcome, pool_outcome::finished);
    EXPECT_EQ(results[0].job.failure, job_failure::not_an_image) << results[0].job.reason;
    ASSERT_EQ(results[1].outcome, pool_outcome::finished);
    EXPECT_EQ(results[1].job.failure, job_failure::input_missing) << results[1].job.reason;
    EXPECT_EQ(pool.status().restarts, 0u);
}

TEST_F(PoolTest, a_model_that_does_not_load_stops_the_start_with_the_librarys_reason) {
    const std::string garbage = dir_.path("garbage.onnx");
    std::ofstream(garbage) << "not a model";
    bgrm_tool::pool_settings s = settings("", 2);
    s.model = garbage;
    bgrm_tool::worker_pool pool(s);

    const bgrm_tool::pool_start started = pool.start();

    EXPECT_NE(started.failure, "");
    EXPECT_TRUE(started.model_refused) << "the library's own refusal is not a death";
    EXPECT_EQ(pool.status().alive, 0u);
    EXPECT_LE(pool.status().failed_starts, 2u) << "a model that does not load is not tried again";
}

// Holds the workers this process starts in their start-up, through the hook
// of the test builds (worker_main.cpp): while hold() is on, each worker about
// to load the model shows up as DIR/PID.held and waits for let_go(PID), its
// death or the pool's deadline. Made before the pool it serves, so that the
// environment changes only while no worker is being spawned.
class start_hold {
public:
    start_hold() { setenv("BGRM_TEST_WORKER_START", dir_.str().c_str(), 1); }
    ~start_hold() {
        stop_holding();
        unsetenv("BGRM_TEST_WORKER_START");
    }
    start_hold(const start_hold &) = delete;
    start_hold &operator=(const start_hold &) = delete;

    const std::string &dir() const { return dir_.str(); }
    void hold() { std::ofstream(dir_.path("hold")).put('\n'); }
    void stop_holding() {
        fs::remove(dir_.path("hold"));
        for (const pid_t pid : held_now()) let_go(pid);
    }
    void let_go(pid_t pid) { fs::remove(marker(pid)); }

    // The next worker to arrive at the hold (0 when none came).
    pid_t next() {
        pid_t found = 0;
        wait_for([&] {
            for (const pid_t pid : held_now())
                if (seen_.insert(pid).second) return (found = pid) != 0;
            return false;
        });
        return found;
    }
    // Kills the next worker to arrive at the hold; false when none came.
    bool kill_next() {
        const pid_t pid = next();
        return pid != 0 && kill(pid, SIGKILL) == 0;
    }

private:
    std::string marker(pid_t pid) const { return dir_.path(std::to_string(pid) + ".held"); }
    std::vector<pid_t> held_now() const {
        std::vector<pid_t> pids;
        for (const auto &entry : fs::directory_iterator(dir_.str()))
            if (entry.path().extension() == ".held") pids.push_back(std::stoi(entry.path().stem().string()));
        return pids;
    }

    fixtures::temp_dir dir_;
    std::set<pid_t> seen_;
};

void start_in_background(bgrm_tool::worker_pool &pool, std::future<bgrm_tool::pool_start> &started) {
    started = std::async(std::launch::async, [&pool] { return pool.start(); });
}

// A worker killed before it said "ready", at the first start, is started
// again: once, and the start goes on; three times in a row, and the start
// fails with how the last one died, the model not blamed, nothing left running.
TEST_F(PoolTest, a_worker_killed_while_it_starts_is_started_again_a_few_times) {
    for (const int kills : {1, 3}) {
        SCOPED_TRACE(kills);
        start_hold holding;
        holding.hold();
        bgrm_tool::worker_pool pool(settings(k_stall, 2));
        std::future<bgrm_tool::pool_start> started;
        start_in_background(pool, started);
        const pid_t first = holding.next(), second = holding.next();
        ASSERT_NE(second, 0);
        ASSERT_EQ(kill(first, SIGKILL), 0);
        for (int k = 1; k < kills; ++k) ASSERT_TRUE(holding.kill_next());
        if (kills == 1) {
            ASSERT_NE(holding.next(), 0) << "no replacement came";
            holding.stop_holding();
        }

        const bgrm_tool::pool_start result = started.get();

        EXPECT_EQ(pool.status().failed_starts, unsigned(kills));
        if (kills == 1) {
            EXPECT_EQ(result.failure, "");
            EXPECT_EQ(pool.status().alive, 2u);
            EXPECT_EQ(pool.status().restarts, 1u);
            auto done = pool.submit(job_for(inputs(1)[0], output(0)));
            EXPECT_TRUE(pool.wait(done).ok());
        } else {
            EXPECT_NE(result.failure.find("no worker could be started (3 attempts in a row): the worker process "
                                          "ended while it started (killed by signal 9"),
                      std::string::npos)
                << result.failure;
            EXPECT_FALSE(result.model_refused);
            pool.finish();
            EXPECT_EQ(pool.status().alive, 0u);
            EXPECT_TRUE(children().empty());
        }
    }
}

TEST_F(PoolTest, a_start_that_stalls_past_the_deadline_fails_and_its_worker_is_stopped) {
    start_hold holding;
    holding.hold();
    bgrm_tool::pool_settings s = settings(k_stall, 1);
    s.start_timeout = std::chrono::milliseconds(300);
    bgrm_tool::worker_pool pool(s);

    const std::string reason = pool.start().failure;

    EXPECT_NE(reason.find("not ready within 0.3 s"), std::string::npos) << reason;
    EXPECT_TRUE(children().empty());
    EXPECT_EQ(pool.status().failed_starts, 1u);
}

// An idle worker's death is seen without a job being sent to it: the pool
// counts it dead at once, and alive again only once the replacement is ready.
TEST_F(PoolTest, a_worker_that_dies_idle_is_seen_at_once_and_replaced) {
    start_hold holding;
    bgrm_tool::worker_pool pool(settings(k_stall, 2));
    ASSERT_EQ(pool.start().failure, "");
    holding.hold();
    const std::vector<pid_t> workers = children();
    ASSERT_EQ(workers.size(), 2u);
    ASSERT_EQ(kill(workers[0], SIGKILL), 0);

    const pid_t replacement = holding.next();
    ASSERT_NE(replacement, 0);
    EXPECT_EQ(pool.status().alive, 1u) << "a worker still loading is not alive";
    holding.let_go(replacement);
    ASSERT_TRUE(wait_for([&] { return pool.status().alive == 2; }));

    EXPECT_EQ(pool.status().restarts, 1u);
    EXPECT_EQ(pool.status().failed_starts, 0u);
    std::vector<bgrm_tool::job_ticket> tickets;
    const std::vector<std::string> quick = inputs(4);
    for (std::size_t i = 0; i < quick.size(); ++i) tickets.push_back(pool.submit(job_for(quick[i], output(i))));
    for (auto &ticket : tickets) EXPECT_TRUE(pool.wait(ticket).ok());
}

// After a worker died mid-job, its replacements are killed before "ready":
// once is tried again; every time fails the waiting jobs after a few
// attempts, and new ones at once, until a start succeeds again.
TEST_F(PoolTest, replacements_that_die_before_ready_are_retried_then_fail_the_waiting_jobs) {
    start_hold holding;
    bgrm_tool::worker_pool pool(settings(k_stall, 1));
    ASSERT_EQ(pool.start().failure, "");
    auto stalled = pool.submit(job_for(inputs(1, true)[0], output(0)));
    ASSERT_TRUE(wait_for([&] { return pool.status().running == 1; }));
    holding.hold();
    auto waiting = pool.submit(job_for(inputs(1)[0], output(1)));
    ASSERT_EQ(kill(children().at(0), SIGKILL), 0);
    EXPECT_EQ(pool.wait(stalled).outcome, pool_outcome::worker_died);

    ASSERT_TRUE(holding.kill_next());
    ASSERT_TRUE(holding.kill_next());
    EXPECT_EQ(waiting.result.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "two failed starts do not give up yet";
    ASSERT_TRUE(holding.kill_next());
    const pool_result failed = pool.wait(waiting);
    EXPECT_EQ(failed.outcome, pool_outcome::no_worker);
    EXPECT_NE(failed.reason.find("no worker could be started (3 attempts in a row)"), std::string::npos)
        << failed.reason;
    EXPECT_NE(failed.reason.find("killed by signal 9"), std::string::npos) << failed.reason;
    auto refused = pool.submit(job_for(inputs(1)[0], output(2)));
    EXPECT_EQ(pool.wait(refused).outcome, pool_outcome::no_worker);
    EXPECT_EQ(pool.status().failed_starts, 3u);

    const pid_t fourth = holding.next();
    ASSERT_NE(fourth, 0);
    holding.stop_holding();
    ASSERT_TRUE(wait_for([&] { return pool.status().alive == 1; }));
    auto after = pool.submit(job_for(inputs(1)[0], output(3)));
    EXPECT_TRUE(pool.wait(after).ok());
    EXPECT_EQ(pool.status().restarts, 1u);
}

// What ends the pool ends a start that hangs: finish() with nothing left to
// do, and interrupt() during the first start.
TEST_F(PoolTest, finish_and_interrupt_stop_workers_held_in_their_start) {
    {
        start_hold holding;
        bgrm_tool::worker_pool pool(settings(k_stall, 1));
        ASSERT_EQ(pool.start().failure, "");
        holding.hold();
        ASSERT_EQ(kill(children().at(0), SIGKILL), 0);
        ASSERT_NE(holding.next(), 0);
        pool.finish();
        EXPECT_TRUE(children().empty());
        EXPECT_EQ(pool.status().failed_starts, 0u) << "an abandoned start is not a failed one";
    }
    {
        start_hold holding;
        holding.hold();
        bgrm_tool::worker_pool pool(settings(k_stall, 2));
        std::future<bgrm_tool::pool_start> started;
        start_in_background(pool, started);
        ASSERT_NE(holding.next(), 0);
        ASSERT_NE(holding.next(), 0);
        pool.interrupt();
        EXPECT_EQ(started.get().failure, "stopped while it started");
        auto late = pool.submit(job_for(inputs(1)[0], output(0)));
        EXPECT_EQ(pool.wait(late).outcome, pool_outcome::cancelled);
        pool.finish();
        EXPECT_TRUE(children().empty());
    }
}

TEST(PoolChoices, auto_workers_follow_the_cpus_the_memory_and_the_images) {
    constexpr std::uint64_t gib = std::uint64_t(1) << 30;
    struct row {
        std::size_t images, cpus;
        std::uint64_t memory;
        unsigned workers;
    };
    for (const row &r : {row{100, 2, 64 * gib, 1}, row{100, 8, 64 * gib, 2}, row{100, 15, 64 * gib, 3},
                         row{100, 64, 64 * gib, 3}, row{2, 15, 64 * gib, 2}, row{1, 64, 64 * gib, 1},
                         row{100, 64, 3 * gib, 2}, row{100, 64, gib / 2, 1}})
        EXPECT_EQ(bgrm_tool::choose_worker_count(r.images, r.cpus, r.memory), r.workers)
            << r.images << " images, " << r.cpus << " CPUs, " << r.memory / gib << " GiB";
}

TEST(PoolChoices, cpu_slices_cover_the_cpus_once_or_take_turns) {
    EXPECT_EQ(bgrm_tool::worker_cpu_slices({0, 1, 2, 3, 4, 5, 6, 8, 9, 10}, 3),
              (std::vector<std::string>{"0-2", "3-5", "6,8-10"}));
    EXPECT_EQ(bgrm_tool::worker_cpu_slices({0, 1}, 3), (std::vector<std::string>{"0", "1", "0"}));
    EXPECT_EQ(bgrm_tool::parse_cpu_list("0-2,5,7-8"), (std::vector<int>{0, 1, 2, 5, 7, 8}));
    for (const char *bad : {"", "3-1", "1,,2", "a", "1-", "99999"})
        EXPECT_FALSE(bgrm_tool::parse_cpu_list(bad).has_value()) << bad;
}

}  // namespace

namespace {

// bgrm as a user runs it, with standard error to a file and only the
// environment given.
pid_t spawn_bgrm(std::vector<std::string> args, const std::vector<std::string> &environment,
                 const std::string &errors = "/dev/null") {
    args.insert(args.begin(), BGRM_EXE);
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &variable : environment) envp.push_back(const_cast<char *>(variable.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, BGRM_EXE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Ends a process this test started, on every path.
struct reaped_on_exit {
    pid_t pid;
    ~reaped_on_exit() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    int wait() {
        int status = 0;
        const pid_t got = waitpid(pid, &status, 0);
        pid = -1;
        return got > 0 ? status : -1;
    }
};

bool process_gone(pid_t pid) {
    return wait_for([&] { return kill(pid, 0) != 0; });
}

// bgrm -j 3 on six images while its workers are held before "ready": a
// SIGTERM ends it as an interrupted run; a worker killed there is replaced
// and the batch carries on; the same worker's start killed three times in a
// row ends the batch with the signal, not with the model. No worker is left
// behind, and no result is made unless the batch ran.
TEST(PoolBatch, a_start_that_hangs_or_dies_is_stopped_replaced_or_ends_the_batch) {
    enum class blow { sigterm_to_bgrm, one_worker_killed, one_worker_killed_three_times };
    struct row {
        blow what;
        int exit_status;
        const char *says;
    };
    const char *const k_images[] = {"a.png", "b.png", "c.png", "d.png", "e.png", "f.png"};
    for (const row &r : {row{blow::sigterm_to_bgrm, 128 + SIGTERM, "interrupted"},
                         row{blow::one_worker_killed, 0, "done: 6 ok"},
                         row{blow::one_worker_killed_three_times, 3,
                             "bgrm: cannot start the workers: no worker could be started (3 attempts in a row): the "
                             "worker process ended while it started (killed by signal 9"}}) {
        SCOPED_TRACE(static_cast<int>(r.what));
        fixtures::temp_dir dir;
        fs::create_directories(dir.path("in"));
        for (const char *name : k_images)
            fixtures::write_png(dir.path(std::string("in/") + name), 20, 10, 3, fixtures::solid(20, 10, 3, 0));
        start_hold holding;
        holding.hold();
        reaped_on_exit bgrm{spawn_bgrm({"-j", "3", "--mask", "-m", fixtures::model(k_stall), "-d", dir.path("out"),
                                        dir.path("in")},
                                       {"TMPDIR=" + dir.str(), "BGRM_TEST_WORKER_START=" + holding.dir()},
                                       dir.path("errors.txt"))};
        ASSERT_GT(bgrm.pid, 0);
        std::vector<pid_t> workers{holding.next(), holding.next(), holding.next()};
        ASSERT_EQ(std::count(workers.begin(), workers.end(), 0), 0);
        if (r.what == blow::sigterm_to_bgrm) {
            kill(bgrm.pid, SIGTERM);
        } else {
            kill(workers[0], SIGKILL);
            const int more = r.what == blow::one_worker_killed ? 0 : 2;
            for (int k = 0; k < more; ++k) {
                const pid_t replacement = holding.next();
                ASSERT_NE(replacement, 0);
                workers.push_back(replacement);
                kill(replacement, SIGKILL);
            }
            if (r.what == blow::one_worker_killed) {
                workers.push_back(holding.next());
                ASSERT_NE(workers.back(), 0) << "no replacement came";
                holding.stop_holding();
            }
        }
        const int status = bgrm.wait();

        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), r.exit_status);
        std::ifstream errors(dir.path("errors.txt"));
        const std::string said((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
        EXPECT_NE(said.find(r.says), std::string::npos) << said;
        EXPECT_EQ(said.find("cannot load model"), std::string::npos) << said;
        for (const pid_t worker : workers) EXPECT_TRUE(process_gone(worker));
        for (const char *name : k_images)
            EXPECT_EQ(fs::exists(dir.path(std::string("out/") + name)), r.exit_status == 0) << name;
    }
}

// bgrm -j as a user runs it, stopped at once by a second Ctrl-C while both
// workers are inside a job that writes through their temporary files.
TEST(PoolHardStop, a_second_ctrl_c_with_workers_leaves_no_temporary_file) {
    fixtures::temp_dir dir;
    fs::create_directories(dir.path("in"));
    fs::create_directories(dir.path("tmp"));
    for (const char *name : {"a.png", "b.png", "c.png"})
        fixtures::write_png(dir.path(std::string("in/") + name), 20, 10, 3, fixtures::solid(20, 10, 3, 255));
    reaped_on_exit bgrm{spawn_bgrm({"-q", "-j", "2", "--mask", "-m", fixtures::model(k_stall), "-d",
                                    dir.path("out"), dir.path("in")},
                                   {"TMPDIR=" + dir.path("tmp")})};
    ASSERT_GT(bgrm.pid, 0);

    // Each worker's job directory (pool/worker/job) exists once it is at work.
    auto job_directories = [&] {
        int count = 0;
        for (const auto &entry : fs::recursive_directory_iterator(dir.path("tmp"))) {
            const std::string within = fs::relative(entry.path(), dir.path("tmp")).string();
            if (entry.is_directory() && std::count(within.begin(), within.end(), '/') == 2) ++count;
        }
        return count;
    };
    EXPECT_TRUE(wait_for([&] { return job_directories() == 2; }));
    kill(bgrm.pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(bgrm.pid, SIGINT);
    const int status = bgrm.wait();

    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    EXPECT_TRUE(fs::is_empty(dir.path("tmp")));
    // The manifest is made when the run takes the folder; nothing else may be there.
    for (const auto &entry : fs::directory_iterator(dir.path("out")))
        EXPECT_EQ(entry.path().filename(), ".bgrm-manifest");
}

}  // namespace
