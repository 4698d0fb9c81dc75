// SPDX-License-Identifier: MIT
// What a hostile output folder can make bgrm do: files planted there
// (manifest lines, links, FIFOs, a huge manifest) never send a result
// elsewhere, never hang the run and cost it no more than a bounded amount of
// memory; two runs into one folder never mix their results; and what a
// killed run leaves is swept by the next one, which touches nothing else.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "cli_fixture.h"
#include "format_images.h"

namespace fs = std::filesystem;

namespace cli_test {
namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

const char k_victim[] = "elsewhere/victim.txt";
const char k_victim_text[] = "a file of the user's, outside the folder\n";
const std::string k_link_refusal = "it is a symbolic link, and only a regular file is replaced";

// Waits for a condition a test needs before it goes on, for at most a
// minute, so that a run that never gets there fails the test instead of
// hanging it.
bool wait_for(const std::function<bool()> &condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Names directly in dir that start with prefix.
std::set<std::string> entries_starting(const std::string &dir, const std::string &prefix) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) names.insert(entry.path().filename().string());
    return names;
}

// The result names recorded in a manifest, each as often as it is recorded.
std::multiset<std::string> recorded_names(const std::string &manifest) {
    std::multiset<std::string> names;
    std::ifstream file(manifest);
    for (std::string line; std::getline(file, line);) names.insert(line.substr(0, line.find('\t')));
    return names;
}

// An image the paced model returns at once (its red stays below the
// normalisation's mean), beside its first image, which takes a second or more.
rgb quick_grey(int width, int height) { return {width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3, 100)}; }

// Stored sideways (EXIF Orientation 6), so that each image has a job
// directory of its own under TMPDIR while the model runs.
void write_batch(const std::string &dir, int images, int width, int height) {
    for (int i = 0; i < images; ++i)
        write_jpeg_with_orientation(dir + "/p" + std::to_string(i) + ".jpg",
                                    i == 0 ? red_corner(width, height) : quick_grey(width, height), 6);
}

class FolderTest : public CliTest {
public:
    using CliTest::path;
    using CliTest::write_png;
    // The full name of relative, without making its directories.
    std::string at(const std::string &relative) const { return (fs::path(dir_) / relative).string(); }
};

class PlantedTest;

struct planted_case {
    const char *name;
    std::function<void(PlantedTest &)> plant;  // after in/p00.png, p01, p02 and the victim are written
    std::vector<std::string> args;             // after "-q -m MODEL"
    int status;
    std::vector<std::string> lines = {};  // patterns some line of standard error must match
    pairs processed = {};                 // when not empty
    std::function<void(PlantedTest &, const run_result &)> check = nullptr;
};
void PrintTo(const planted_case &c, std::ostream *os) { *os << c.name; }

class PlantedTest : public FolderTest, public ::testing::WithParamInterface<planted_case> {};

// Every row leaves the user's file outside the folder as it was.
TEST_P(PlantedTest, planted_file_cannot_send_a_result_elsewhere_or_hold_the_run) {
    const planted_case &c = GetParam();
    for (int i = 0; i < 3; ++i) write_png("in/p0" + std::to_string(i) + ".png", 20 + i, 12);
    std::ofstream(path(k_victim)) << k_victim_text;
    struct stat victim_before;
    ASSERT_EQ(stat(at(k_victim).c_str(), &victim_before), 0);
    c.plant(*this);
    std::vector<std::string> args{"-q", "-m", probe_model("red_plane.onnx")};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const run_result result = run(args);

    ASSERT_TRUE(result.exited) << describe(result);
    expect_outcome(result, c.status, c.lines, c.processed);
    struct stat victim_after;
    ASSERT_EQ(stat(at(k_victim).c_str(), &victim_after), 0);
    EXPECT_EQ(victim_after.st_ino, victim_before.st_ino) << "the victim was replaced";
    EXPECT_EQ(read_file(at(k_victim)), k_victim_text);
    if (c.check) c.check(*this, result);
}

// A manifest line as bgrm writes it, for the given name and input.
std::string manifest_line(const std::string &name, const std::string &input) {
    return name + "\t" + input + "\t1\t1\tmodel=x\t1\t1\n";
}

void plant_manifest(PlantedTest &t, const std::string &text) {
    std::ofstream(t.path("out/.bgrm-manifest"), std::ios::binary) << text;
}

void plant_link(PlantedTest &t, const std::string &link, const std::string &target) {
    fs::create_symlink(target, t.path(link));
}

void plant_fifo(PlantedTest &t, const std::string &name) { ASSERT_EQ(mkfifo(t.path(name).c_str(), 0644), 0); }

// The other two images get their results; p01's place is left as planted.
pairs all_but_p01() { return {{"in/p00.png", "out/p00.png"}, {"in/p02.png", "out/p02.png"}}; }

std::string refusal_of_p01(const std::string &kind) {
    return R"(bgrm: FAILED in/p01\.png: cannot write out/p01\.png: it is a )" + kind +
           R"(, and only a regular file is replaced)";
}

planted_case thing_at_p01(const char *name, std::function<void(PlantedTest &)> plant, const std::string &kind,
                          std::vector<std::string> options = {}) {
    options.insert(options.end(), {"-d", "out", "in"});
    return {name, std::move(plant), options, 1, {refusal_of_p01(kind)}, all_but_p01()};
}

// A manifest of 50 MB of tabs took 2.2 GB to read; the probe model's run
// peaks near 30 MB.
constexpr long k_bounded_run_kb = 300 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Cli, PlantedTest,
    ::testing::Values(
        // Recorded names that are paths, or plain names that are not this
        // run's (a user's notes in the folder), go to no input.
        planted_case{"manifest_lines_naming_paths_write_nowhere_but_the_folder",
                     [](PlantedTest &t) {
                         std::ofstream(t.path("out/notes.txt")) << "notes\n";
                         plant_manifest(t, manifest_line("../elsewhere/victim.txt", t.at("in/p00.png")) +
                                               manifest_line(t.at("abs/new.png"), t.at("in/p01.png")) +
                                               manifest_line("notes.txt", t.at("in/p02.png")));
                     },
                     {"-d", "out", "in"},
                     0,
                     {R"(bgrm: ignored 2 lines of out/\.bgrm-manifest that bgrm did not write \(.*\))"},
                     {{"in/p00.png", "out/p00.png"}, {"in/p01.png", "out/p01.png"}, {"in/p02.png", "out/p02.png"}},
                     [](PlantedTest &t, const run_result &) {
                         EXPECT_FALSE(fs::exists(t.at("abs")));
                         EXPECT_EQ(read_file(t.at("out/notes.txt")), "notes\n");
                     }},
        planted_case{"manifest_linked_outside_is_refused",
                     [](PlantedTest &t) { plant_link(t, "out/.bgrm-manifest", "../elsewhere/victim.txt"); },
                     {"-d", "out", "in"},
                     3,
                     {R"(bgrm: cannot use out/\.bgrm-manifest: it is a symbolic link, not a regular file)"}},
        planted_case{"manifest_dangling_link_creates_nothing",
                     [](PlantedTest &t) { plant_link(t, "out/.bgrm-manifest", "../elsewhere/made.txt"); },
                     {"-d", "out", "in"},
                     3,
                     {R"(bgrm: cannot use out/\.bgrm-manifest: it is a symbolic link, not a regular file)"},
                     {},
                     [](PlantedTest &t, const run_result &) { EXPECT_FALSE(fs::exists(t.at("elsewhere/made.txt"))); }},
        planted_case{"manifest_hard_linked_to_a_file_elsewhere_is_refused",
                     [](PlantedTest &t) { fs::create_hard_link(t.at(k_victim), t.path("out/.bgrm-manifest")); },
                     {"-d", "out", "in"},
                     3,
                     {R"(bgrm: cannot use out/\.bgrm-manifest: it has another name \(a hard link\))"}},
        planted_case{"manifest_fifo_is_refused_without_waiting",
                     [](PlantedTest &t) { plant_fifo(t, "out/.bgrm-manifest"); },
                     {"-d", "out", "in"},
                     3,
                     {R"(bgrm: cannot use out/\.bgrm-manifest: it is a FIFO, not a regular file)"}},
        // At a result's name: the library's own PNG, then the tool's writer.
        thing_at_p01("link_at_a_results_name_is_left_as_it_is",
                     [](PlantedTest &t) { plant_link(t, "out/p01.png", "../elsewhere/victim.txt"); }, "symbolic link"),
        thing_at_p01("link_at_a_mask_results_name_is_left_as_it_is",
                     [](PlantedTest &t) { plant_link(t, "out/p01.png", "../elsewhere/victim.txt"); }, "symbolic link",
                     {"--mask"}),
        planted_case{"dangling_link_at_a_results_name_creates_nothing",
                     [](PlantedTest &t) { plant_link(t, "out/p01.png", "../elsewhere/made.png"); },
                     {"-d", "out", "in"},
                     1,
                     {refusal_of_p01("symbolic link")},
                     all_but_p01(),
                     [](PlantedTest &t, const run_result &) { EXPECT_FALSE(fs::exists(t.at("elsewhere/made.png"))); }},
        thing_at_p01("fifo_at_a_results_name_is_refused_without_waiting",
                     [](PlantedTest &t) { plant_fifo(t, "out/p01.png"); }, "FIFO"),
        thing_at_p01("fifo_at_a_results_name_is_refused_by_a_worker_too",
                     [](PlantedTest &t) { plant_fifo(t, "out/p01.png"); }, "FIFO", {"-j", "2"}),
        thing_at_p01("directory_at_a_results_name_is_refused",
                     [](PlantedTest &t) { fs::create_directories(t.path("out/p01.png/inside")); }, "directory"),
        // A single result is judged before its folder is taken.
        planted_case{"output_file_that_is_a_device_is_refused_before_its_folder_is_taken",
                     [](PlantedTest &) {},
                     {"-o", "/dev/null", "in/p00.png"},
                     2,
                     {R"(bgrm: cannot write /dev/null: it is a device, and only a regular file is replaced)"},
                     {},
                     [](PlantedTest &, const run_result &) { EXPECT_FALSE(fs::exists("/dev/.bgrm-manifest")); }},
        // The tree -r mirrors under -d is made without following links.
        planted_case{"link_in_the_tree_under_the_output_directory_is_refused",
                     [](PlantedTest &t) {
                         t.write_png("in/sub/p03.png");
                         fs::create_directories(t.path("out"));
                         plant_link(t, "out/sub", "../elsewhere");
                     },
                     {"-r", "-d", "out", "in"},
                     3,
                     {R"(bgrm: cannot write to out/sub: it is a symbolic link, and bgrm follows none in the tree under out)"},
                     {},
                     [](PlantedTest &t, const run_result &) {
                         EXPECT_EQ(entries_starting(t.at("elsewhere"), ""), std::set<std::string>{"victim.txt"});
                     }},
        // One line of 50 MB of tabs, read with bounded memory.
        planted_case{"manifest_of_50_mb_of_tabs_costs_no_memory",
                     [](PlantedTest &t) { plant_manifest(t, std::string(50 << 20, '\t') + "\n"); },
                     {"-d", "out", "in"},
                     0,
                     {R"(bgrm: ignored 1 line of out/\.bgrm-manifest that bgrm did not write \(.*\))"},
                     {{"in/p00.png", "out/p00.png"}, {"in/p01.png", "out/p01.png"}, {"in/p02.png", "out/p02.png"}},
                     [](PlantedTest &, const run_result &result) { EXPECT_LT(result.max_rss_kb, k_bounded_run_kb); }},
        // A sparse gigabyte: only the bound is read.
        planted_case{"manifest_past_the_read_bound_is_read_that_far",
                     [](PlantedTest &t) {
                         plant_manifest(t, "");
                         fs::resize_file(t.at("out/.bgrm-manifest"), std::uintmax_t(1) << 30);
                     },
                     {"-d", "out", "in"},
                     0,
                     {R"(bgrm: read only the first 64 MiB of out/\.bgrm-manifest)"},
                     {},
                     [](PlantedTest &, const run_result &result) { EXPECT_LT(result.max_rss_kb, k_bounded_run_kb); }}),
    [](const ::testing::TestParamInfo<planted_case> &info) { return std::string(info.param.name); });

// Results and manifests of another user, as a shared folder may hold them:
// a record cannot make a result that is not the user's own pass as done, and
// a manifest that is not the user's is not used. Needs root to make them.
TEST_F(FolderTest, another_users_manifest_or_result_is_not_trusted) {
    if (geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
    constexpr uid_t k_nobody = 65534;
    write_png("in/a.png");
    const std::string model = probe_model("red_plane.onnx");
    ASSERT_EQ(run({"-q", "-m", model, "-d", "out", "in"}).status, 0);

    ASSERT_EQ(chown(at("out/a.png").c_str(), k_nobody, k_nobody), 0);
    const run_result result = run({"-q", "-m", model, "--skip-existing", "-d", "out", "in"});
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(processed(result), (pairs{{"in/a.png", "out/a.png"}})) << describe(result);

    ASSERT_EQ(chown(at("out/.bgrm-manifest").c_str(), k_nobody, k_nobody), 0);
    const run_result refused = run({"-q", "-m", model, "-d", "out", "in"});
    EXPECT_EQ(refused.status, 3) << describe(refused);
    EXPECT_EQ(refused.err, "bgrm: cannot use out/.bgrm-manifest: it belongs to another user\n");
}

// Two batches of different photos under the same names into one folder: the
// second waits for the first (whose temporary files its start leaves alone),
// then names its results around the first's, so that each result is its own
// batch's image and each name is recorded once. The second starts while
// the first works on its slow image.
TEST_F(FolderTest, two_batches_into_one_folder_neither_lose_nor_mix_a_result) {
    constexpr int k_images = 4;
    fs::create_directories(path("tmp"));
    fs::create_directories(path("a"));
    fs::create_directories(path("b"));
    write_batch(at("a"), k_images, 48, 32);
    write_batch(at("b"), k_images, 40, 30);
    const auto launch_into_out = [&](const std::string &inputs) {
        launch_request launch;
        launch.cwd = dir_;
        launch.env = {{"TMPDIR", at("tmp")}};
        launch.args = {"-q", "-j", "1", "-m", probe_model("paced_by_red.onnx"), "-d", "out", inputs};
        return launch;
    };
    run_result first;
    std::atomic<bool> first_done{false};
    std::thread first_run([&] {
        first = run_tool(launch_into_out("a"));
        first_done = true;
    });
    // The first batch is at work on an image once its job directory is there.
    EXPECT_TRUE(wait_for([&] { return first_done || !entries_starting(at("tmp"), "bgrm-").empty(); }));
    const run_result second = run_tool(launch_into_out("b"));
    first_run.join();

    ASSERT_TRUE(first.exited && second.exited) << describe(first) << describe(second);
    EXPECT_EQ(first.status, 0) << describe(first);
    EXPECT_EQ(second.status, 0) << describe(second);
    EXPECT_TRUE(has_match(second.err, "(^|\n)bgrm: waiting for another bgrm run that writes to out to end\n"))
        << describe(second);
    std::map<std::string, int> width_of;  // each result as its own batch's images are turned upright
    for (const auto &[input, output] : processed(first)) width_of[output] = 32;
    for (const auto &[input, output] : processed(second)) width_of[output] = 30;
    EXPECT_EQ(width_of.size(), std::size_t(2 * k_images)) << describe(first) << describe(second);
    for (const auto &[output, width] : width_of) EXPECT_EQ(read_png_header(at(output)).width, unsigned(width)) << output;
    const std::multiset<std::string> names = recorded_names(at("out/.bgrm-manifest"));
    EXPECT_EQ(names.size(), std::set<std::string>(names.begin(), names.end()).size()) << "a name recorded twice";
    EXPECT_EQ(names.size(), std::size_t(2 * k_images));
}

struct killed_case {
    const char *name;
    std::vector<std::string> options;
    // What must be there before the kill: the work directory beside the
    // result, the job's directory under TMPDIR, the pool's.
    bool beside_result, job_directory, pool_directory;
};
void PrintTo(const killed_case &c, std::ostream *os) { *os << c.name; }

class KilledRunTest : public FolderTest, public ::testing::WithParamInterface<killed_case> {};

// Whether no process holds a mark of a temporary directory any more: the
// killed run's workers, which die with it, have ended too.
bool no_mark_held(const std::vector<std::string> &roots) {
    for (const std::string &root : roots)
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            if (entry.path().filename() != ".bgrm-private") continue;
            const int fd = open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
            const bool held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
            if (fd >= 0) close(fd);
            if (held) return false;
        }
    return true;
}

// A run killed with SIGKILL while its temporary files are there, then
// resumed: the resume removes them all and leaves files that merely look
// like them, and every result is whole.
TEST_P(KilledRunTest, next_run_sweeps_what_a_kill_left_and_nothing_else) {
    const killed_case &c = GetParam();
    constexpr int k_images = 3;
    fs::create_directories(path("in"));
    // Every image bright red, so that every worker's image stays in the
    // model's run with its files there until the kill.
    for (int i = 0; i < k_images; ++i)
        write_jpeg_with_orientation(at("in") + "/p" + std::to_string(i) + ".jpg", red_corner(48, 32), 6);
    fs::create_directories(path("tmp"));
    fs::create_directories(path("out"));
    const auto leftovers = [&] {
        return std::make_pair(entries_starting(at("out"), ".bgrm-work-"), entries_starting(at("tmp"), "bgrm-"));
    };
    launch_request launch;
    launch.cwd = dir_;
    launch.env = {{"TMPDIR", at("tmp")}};
    // A bright red image holds its worker in the model's run for good, so
    // the kill always finds its files there, however loaded the machine; the
    // resume runs a model that ends.
    launch.args = {"-q", "-m", probe_model("stall_on_bright.onnx")};
    launch.args.insert(launch.args.end(), c.options.begin(), c.options.end());
    launch.args.insert(launch.args.end(), {"-d", "out", "in"});
    launch.signal = SIGKILL;
    // Only a directory whose mark is written is the tool's to sweep: one
    // killed between its making and its mark stays, as the user's would.
    const auto marked = [&](const std::string &root, const std::set<std::string> &names) {
        if (names.empty()) return false;
        for (const std::string &name : names) {
            std::error_code error;
            if (fs::file_size(root + "/" + name + "/.bgrm-private", error) == 0 || error) return false;
        }
        return true;
    };
    launch.signal_when = [&] {
        const auto [beside, temporary] = leftovers();
        const std::set<std::string> pool = entries_starting(at("tmp"), "bgrm-pool-");
        return (!c.beside_result || marked(at("out"), beside)) && (!c.job_directory || marked(at("tmp"), temporary)) &&
               (!c.pool_directory || marked(at("tmp"), pool));
    };

    const run_result killed = run_tool(launch);

    ASSERT_FALSE(killed.exited) << describe(killed);
    ASSERT_TRUE(wait_for([&] { return no_mark_held({at("out"), at("tmp")}); }));
    const auto [beside_before, temporary_before] = leftovers();
    if (c.beside_result) {
        EXPECT_FALSE(beside_before.empty());
    }
    EXPECT_FALSE(temporary_before.empty());
    // Look-alikes of the user's: an old-style hidden name, a work directory
    // and a job directory without the mark.
    std::ofstream(path("out/.p0.png.Ab12Cd")) << "user's";
    std::ofstream(path("out/.bgrm-work-Ab12Cd/keep.txt")) << "user's";
    std::ofstream(path("tmp/bgrm-Ab12Cd/keep.txt")) << "user's";
    chmod(at("tmp/bgrm-Ab12Cd").c_str(), 0700);
    launch.signal = 0;
    launch.signal_when = nullptr;
    launch.args[2] = probe_model("paced_by_red.onnx");
    launch.args.insert(launch.args.begin() + 3, "--skip-existing");

    const run_result resumed = run_tool(launch);

    ASSERT_TRUE(resumed.exited) << describe(resumed);
    EXPECT_EQ(resumed.status, 0) << describe(resumed);
    const auto [beside_after, temporary_after] = leftovers();
    EXPECT_EQ(beside_after, std::set<std::string>{".bgrm-work-Ab12Cd"});
    EXPECT_EQ(temporary_after, std::set<std::string>{"bgrm-Ab12Cd"});
    for (const char *kept : {"out/.p0.png.Ab12Cd", "out/.bgrm-work-Ab12Cd/keep.txt", "tmp/bgrm-Ab12Cd/keep.txt"})
        EXPECT_EQ(read_file(at(kept)), "user's") << kept;
    for (int i = 0; i < k_images; ++i) expect_rgba_png(at("out/p" + std::to_string(i) + ".png"), 32, 48);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, KilledRunTest,
    ::testing::Values(killed_case{"library_writing_the_cutout", {"-j", "1"}, true, true, false},
                      killed_case{"refine_in_the_jobs_directory", {"-j", "1", "--refine"}, false, true, false},
                      killed_case{"pool_of_two_workers", {"-j", "2"}, true, true, true}),
    [](const ::testing::TestParamInfo<killed_case> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cli_test
