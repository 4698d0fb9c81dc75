// SPDX-License-Identifier: MIT
// Models by reference, as a user runs bgrm: against a loopback model hub
// (hub_server.py) serving the real bytes of u2netp and small models in the
// shape of each catalogue model's recipe, under the catalogue's repositories
// and files. What a fetched, adapted and cached model cuts out must be what
// the same model gives by path and recipe; what is fetched once is found
// again without the network; the models folder comes first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "fixtures.h"
#include "loopback_hub.h"
#include "model_catalog.h"
#include "run_tool.h"

namespace fs = std::filesystem;
using namespace bgrm_tool;
using cli_test::describe;
using cli_test::env_changes;
using cli_test::launch_request;
using cli_test::run_result;
using hub_test::loopback_hub;
using hub_test::served_file;

namespace {

const char k_commit[] = "0123456789abcdef0123456789abcdef01234567";
const std::string k_recipe_models = BGRM_TEST_MODELS "/recipes";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }
bool has_match(const std::string &text, const std::string &pattern) {
    return std::regex_search(text, std::regex(pattern));
}

// One model as a test fetches it: its reference, what the hub serves for it,
// and how the same model is adapted by hand (a built-in recipe's name, or ""
// for a model that meets the contract as it is).
struct hub_model {
    std::string reference;
    std::string repo, file, source;
    std::string recipe;
};
void PrintTo(const hub_model &m, std::ostream *os) { *os << m.reference; }

std::string test_name(std::string reference) {
    for (char &c : reference)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return reference;
}

// u2netp's real bytes under a repository the catalogue does not know, and
// every hub model of the catalogue in its recipe's shape.
std::vector<hub_model> hub_models() {
    std::vector<hub_model> models{{"hf:test/u2netp/u2netp.onnx", "test/u2netp", "u2netp.onnx", BGRM_HUB_FIXTURE_MODEL, ""}};
    for (const known_model &entry : known_models()) {
        if (!entry.from_hub()) continue;
        const model_source &source = entry.recipe().source;
        models.push_back({entry.by_name ? entry.name : "hf:" + source.hub_repo, source.hub_repo, source.hub_file,
                          k_recipe_models + "/catalogue/" + entry.name + ".onnx", entry.name});
    }
    // A catalogue repository named without its file.
    models.push_back({"hf:onnx-community/BiRefNet_lite-ONNX", "onnx-community/BiRefNet_lite-ONNX", "onnx/model.onnx",
                      k_recipe_models + "/catalogue/birefnet-lite.onnx", "birefnet-lite"});
    return models;
}

std::vector<served_file> served_files() {
    std::vector<served_file> files;
    for (const hub_model &model : hub_models()) files.push_back({model.repo, model.file, model.source, "redirect", ""});
    files.push_back({"test/text-model", "model.onnx", k_recipe_models + "/text_model.onnx", "direct", ""});
    return files;
}

class HubModels : public ::testing::Test {
protected:
    void SetUp() override {
        hub_ = std::make_unique<loopback_hub>(dir_.str(), k_commit, served_files());
        fixtures::write_png(dir_.path("photo.png"), 64, 48, 3, fixtures::gradient(64, 48, 3));
    }

    // The environment of every run: an empty home, caches of the test's own,
    // the loopback hub; changes on top.
    env_changes environment(const env_changes &changes = {}) const {
        env_changes env{{"HOME", dir_.path("home")},       {"XDG_CACHE_HOME", dir_.path("xdg")},
                        {"HF_HUB_CACHE", dir_.path("hub")}, {"HF_HOME", std::nullopt},
                        {"HF_ENDPOINT", hub_->endpoint()},  {"HF_HUB_OFFLINE", std::nullopt},
                        {"HF_TOKEN", std::nullopt},         {"BGRM_MODEL", std::nullopt},
                        {"BGRM_MODELS", std::nullopt},      {"XDG_DATA_DIRS", dir_.path("no-data")}};
        for (const auto &[name, value] : changes) env[name] = value;
        return env;
    }

    run_result run(const std::vector<std::string> &args, const env_changes &changes = {}) const {
        launch_request launch;
        launch.exe = BGRM_EXE;
        launch.cwd = dir_.str();
        launch.args = args;
        launch.env = environment(changes);
        return cli_test::run_tool(launch);
    }

    // The cut-out of photo.png with the model, as bytes; the run must succeed.
    std::string cutout(const std::string &model, const std::string &name, const env_changes &changes = {}) {
        const run_result result = run({"-q", "-m", model, "-o", name, "photo.png"}, changes);
        EXPECT_EQ(result.status, 0) << describe(result);
        return fixtures::read_file(dir_.path(name));
    }

    // The same model adapted by hand: `bgrm models adapt` by its recipe, or
    // the file itself when it meets the contract as it is.
    std::string by_path_and_recipe(const hub_model &model) {
        if (model.recipe.empty()) return model.source;
        const std::string adapted = dir_.path(model.recipe + ".adapted.onnx");
        const run_result result = run({"models", "adapt", model.source, adapted, "--recipe", model.recipe});
        EXPECT_EQ(result.status, 0) << describe(result);
        return adapted;
    }

    fixtures::temp_dir dir_;
    std::unique_ptr<loopback_hub> hub_;
};

class FetchedModel : public HubModels, public ::testing::WithParamInterface<hub_model> {};

TEST_P(FetchedModel, cuts_out_what_the_same_model_gives_by_path_and_recipe_and_is_fetched_once) {
    const hub_model &model = GetParam();
    const run_result first = run({"-m", model.reference, "-o", "hub.png", "photo.png"});
    ASSERT_EQ(first.status, 0) << describe(first);
    // Without a terminal, one line for the file once it is complete.
    EXPECT_TRUE(has_match(first.err, "\nbgrm: " + model.repo + "/" + model.file + ": [0-9.]+ MB in [0-9.]+ s"))
        << first.err;
    if (const known_model *entry = find_hub_model(model.repo, model.file); entry && entry->notice) {
        // A licence to read comes before the fetch.
        const std::size_t notice = first.err.find(entry->notice), fetch = first.err.find("bgrm: fetching ");
        EXPECT_NE(notice, std::string::npos) << first.err;
        EXPECT_LT(notice, fetch) << first.err;
    }
    EXPECT_EQ(fixtures::read_file(dir_.path("hub.png")), cutout(by_path_and_recipe(model), "path.png"));

    // The hub's standard layout: the snapshot links to the blob by its SHA-256.
    const std::string repo = dir_.path("hub") + "/models--" + std::regex_replace(model.repo, std::regex("/"), "--");
    const std::string entry = repo + "/snapshots/" + k_commit + "/" + model.file;
    const std::string sha = hub_test::sha256_hex(fixtures::read_file(model.source));
    EXPECT_EQ(fs::canonical(entry), fs::canonical(repo + "/blobs/" + sha));
    EXPECT_EQ(fixtures::read_file(repo + "/refs/main"), k_commit);

    // Again: asked about, not fetched again, and the same bytes.
    EXPECT_EQ(cutout(model.reference, "again.png"), fixtures::read_file(dir_.path("hub.png")));
    EXPECT_EQ(hub_->downloads().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Hub, FetchedModel, ::testing::ValuesIn(hub_models()),
                         [](const ::testing::TestParamInfo<hub_model> &info) { return test_name(info.param.reference); });

TEST_F(HubModels, pulled_models_run_with_the_network_off) {
    const run_result pulled = run({"models", "pull", "birefnet-lite", "hf:test/u2netp/u2netp.onnx"});
    ASSERT_EQ(pulled.status, 0) << describe(pulled);
    const std::vector<std::string> paths = [&] {
        std::vector<std::string> lines;
        std::istringstream out(pulled.out);
        for (std::string line; std::getline(out, line);) lines.push_back(line);
        return lines;
    }();
    ASSERT_EQ(paths.size(), 2u) << pulled.out;
    EXPECT_TRUE(fixtures::file_exists(paths[0]) && fixtures::file_exists(paths[1])) << pulled.out;
    const std::size_t asked = hub_->requests().size();
    const std::string online = cutout("birefnet-lite", "online.png");

    hub_test::refusing_port nobody;
    const env_changes offline{{"HF_HUB_OFFLINE", "1"}}, unreachable{{"HF_ENDPOINT", nobody.endpoint()}};
    const std::size_t before = hub_->requests().size();
    EXPECT_EQ(cutout("birefnet-lite", "offline.png", offline), online);
    EXPECT_FALSE(cutout("hf:test/u2netp/u2netp.onnx", "offline-u2netp.png", offline).empty());
    EXPECT_EQ(hub_->requests().size(), before);  // offline asks nothing
    const run_result without_hub = run({"-m", "birefnet-lite", "-o", "unreachable.png", "photo.png"}, unreachable);
    ASSERT_EQ(without_hub.status, 0) << describe(without_hub);
    EXPECT_EQ(fixtures::read_file(dir_.path("unreachable.png")), online);
    EXPECT_TRUE(contains(without_hub.err, "cannot reach the model hub")) << without_hub.err;

    // models path gives what pull prepared, without asking anyone.
    const run_result path = run({"models", "path", "birefnet-lite"}, offline);
    EXPECT_EQ(path.status, 0) << describe(path);
    EXPECT_EQ(path.out, paths[0] + "\n");
    EXPECT_GT(asked, 0u);
}

// --skip-existing trusts a result made with the same model: another revision
// of a hub model (other bytes under the same name) is another model.
TEST_F(HubModels, a_new_revision_of_a_hub_model_is_not_taken_for_the_old_one) {
    const std::vector<std::string> batch{"-q", "--skip-existing", "-m", "birefnet-lite", "-d", "out", "photo.png"};
    ASSERT_EQ(run(batch).status, 0);
    const run_result again = run(batch);
    ASSERT_EQ(again.status, 0) << describe(again);
    EXPECT_TRUE(contains(again.err, "1 skipped")) << again.err;

    // The hub's main branch moves on to a commit whose file has other bytes.
    std::vector<served_file> files = served_files();
    for (served_file &file : files)
        if (file.repo == "onnx-community/BiRefNet_lite-ONNX") file.source = k_recipe_models + "/catalogue/birefnet.onnx";
    fs::create_directories(dir_.path("moved-on"));
    loopback_hub moved_on(dir_.path("moved-on"), "fedcba9876543210fedcba9876543210fedcba98", files);
    const run_result revised = run(batch, {{"HF_ENDPOINT", moved_on.endpoint()}});
    ASSERT_EQ(revised.status, 0) << describe(revised);
    EXPECT_TRUE(contains(revised.err, "0 skipped")) << revised.err;
    EXPECT_EQ(moved_on.downloads().size(), 1u);
}

// The models folder, given or from BGRM_MODELS, is searched first: a file by
// the name, with the catalogue's recipe when it is the hub's source or as it
// is when it is prepared already, with its own sidecar, or a copy of a hub
// cache.
struct folder_case {
    const char *name;
    const char *model;   // the reference run
    const char *placed;  // what lies in the folder: "probe", "source", "prepared", "sidecar", "hub copy"
    bool by_variable;    // BGRM_MODELS instead of --models
};
void PrintTo(const folder_case &c, std::ostream *os) { *os << c.name; }

class ModelsFolder : public HubModels, public ::testing::WithParamInterface<folder_case> {};

TEST_P(ModelsFolder, is_searched_before_the_caches_and_the_hub) {
    const folder_case &c = GetParam();
    const std::string folder = dir_.path("models"), placed = std::string(c.placed);
    fs::create_directories(folder);
    std::string expected;
    if (placed == "probe") {
        fs::copy_file(fixtures::model("red_plane.onnx"), folder + "/birefnet-lite.onnx");
        expected = cutout(fixtures::model("red_plane.onnx"), "expected.png");
    } else if (placed == "sidecar") {
        fs::copy_file(k_recipe_models + "/recipe_logits.onnx", folder + "/mine.onnx");
        fs::copy_file(k_recipe_models + "/recipe_logits.onnx.recipe.json", folder + "/mine.onnx.recipe.json");
        const run_result adapted =
            run({"models", "adapt", folder + "/mine.onnx", dir_.path("mine.adapted.onnx")});
        ASSERT_EQ(adapted.status, 0) << describe(adapted);
        expected = cutout(dir_.path("mine.adapted.onnx"), "expected.png");
    } else {
        // The model as fetched from the hub, into a cache of its own.
        const env_changes elsewhere{{"HF_HUB_CACHE", dir_.path("first-hub")}, {"XDG_CACHE_HOME", dir_.path("first")}};
        expected = cutout("birefnet-lite", "expected.png", elsewhere);
        const run_result prepared = run({"models", "path", "birefnet-lite"}, elsewhere);
        ASSERT_EQ(prepared.status, 0) << describe(prepared);
        if (placed == "source")
            fs::copy_file(k_recipe_models + "/catalogue/birefnet-lite.onnx", folder + "/birefnet-lite.onnx");
        if (placed == "prepared")
            fs::copy_file(prepared.out.substr(0, prepared.out.size() - 1), folder + "/birefnet-lite.onnx");
        if (placed == "hub copy") fs::copy(dir_.path("first-hub"), folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    hub_test::refusing_port nobody;
    env_changes changes{{"HF_ENDPOINT", nobody.endpoint()}};
    std::vector<std::string> args{"-q", "-m", c.model, "-o", "out.png", "photo.png"};
    if (c.by_variable)
        changes["BGRM_MODELS"] = folder;
    else
        args.insert(args.begin(), {"--models", folder});
    const run_result result = run(args, changes);
    ASSERT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(fixtures::read_file(dir_.path("out.png")), expected);
    EXPECT_FALSE(contains(result.err, "cannot reach")) << result.err;  // the hub was not asked
}

INSTANTIATE_TEST_SUITE_P(
    Hub, ModelsFolder,
    ::testing::Values(folder_case{"a_file_by_the_name_wins_over_the_hub", "birefnet-lite", "probe", false},
                      folder_case{"the_folder_from_the_variable", "birefnet-lite", "probe", true},
                      folder_case{"the_hubs_file_is_adapted_by_the_catalogues_recipe", "birefnet-lite", "source", false},
                      folder_case{"a_prepared_copy_is_taken_as_it_is", "birefnet-lite", "prepared", false},
                      folder_case{"a_name_the_catalogue_does_not_know_with_its_sidecar", "mine", "sidecar", false},
                      folder_case{"a_copy_of_a_hub_cache", "birefnet-lite", "hub copy", true}),
    [](const ::testing::TestParamInfo<folder_case> &info) { return std::string(info.param.name); });

// What cannot be had is one line on standard error and status 3, and leaves
// no prepared model behind.
struct refusal_case {
    const char *name;
    std::vector<std::string> args;
    env_changes changes;
    const char *line;  // a regular expression for the whole line, "bgrm: " left out
};
void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

class Refusal : public HubModels, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(Refusal, says_why_on_one_line) {
    const refusal_case &c = GetParam();
    std::vector<std::string> args = c.args;
    args.push_back("photo.png");
    const run_result result = run(args, c.changes);
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.status, 3) << describe(result);
    EXPECT_TRUE(has_match(result.err, std::string("(^|\n)bgrm: ") + c.line + "\n$")) << result.err;
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir_.path("xdg/tavrimel-bgrm/prepared"), ec))
        EXPECT_TRUE(entry.path().extension() == ".lock") << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Hub, Refusal,
    ::testing::Values(
        refusal_case{"a_repository_without_its_file",
                     {"-m", "hf:test/unlisted"},
                     {},
                     "hf:test/unlisted names no file, and the catalogue has none of test/unlisted: name the ONNX "
                     "file, as hf:test/unlisted/PATH.onnx"},
        refusal_case{"a_reference_out_of_form", {"-m", "hf:test/../x/model.onnx"}, {}, "the repository 'test/\\.\\.' is not ORG/NAME.*"},
        refusal_case{"a_file_the_hub_does_not_serve", {"-m", "hf:test/missing/model.onnx"}, {},
                     "the model hub does not serve test/missing: HTTP 404.*"},
        refusal_case{"a_text_model", {"-m", "hf:test/text-model/model.onnx"}, {},
                     "cannot adapt hf:test/text-model/model.onnx: its first input 'input_ids' is int64 \\[batch, "
                     "sequence\\], not a float image N x 3 x H x W: it is not an image model"},
        refusal_case{"offline_and_not_cached", {"-m", "birefnet"}, {{"HF_HUB_OFFLINE", "1"}},
                     "the model hub is not asked \\(HF_HUB_OFFLINE is set\\) and onnx-community/BiRefNet-ONNX/onnx/"
                     "model.onnx is not in its cache .*; put the file at .* or put birefnet.onnx in a models folder "
                     "\\(--models DIR\\)"},
        refusal_case{"a_models_folder_that_is_not_there", {"--models", "nowhere", "-m", "birefnet"}, {},
                     "the models folder nowhere does not exist"},
        refusal_case{"a_models_variable_that_names_a_file", {"-m", "birefnet"}, {{"BGRM_MODELS", "photo.png"}},
                     "BGRM_MODELS=photo.png is not a folder"}),
    [](const ::testing::TestParamInfo<refusal_case> &info) { return std::string(info.param.name); });

// On a terminal the fetch draws a bar; with -j the model is resolved once,
// before the workers start, and they only load the prepared file.
TEST_F(HubModels, a_terminal_shows_a_bar_and_a_pool_fetches_once) {
    launch_request launch;
    launch.exe = BGRM_EXE;
    launch.cwd = dir_.str();
    launch.args = {"-q", "-m", "hf:test/u2netp/u2netp.onnx", "-o", "bar.png", "photo.png"};
    launch.env = environment();
    launch.stderr_is_terminal = true;
    const run_result bar = cli_test::run_tool(launch);
    ASSERT_EQ(bar.status, 0) << describe(bar);
    // Redrawn in place, within the terminal's 80 columns, the name cut from its start.
    EXPECT_TRUE(has_match(bar.err, "\rbgrm: [^ ]*u2netp\\.onnx +100% \\[#{20}\\]  [0-9.]+/[0-9.]+ MB  .* done\x1b\\[K\r?\n"))
        << bar.err;

    fixtures::write_png(dir_.path("second.png"), 64, 48, 3, fixtures::solid(64, 48, 3, 90));
    const run_result pooled = run({"-j", "2", "-m", "birefnet-lite", "-d", "out", "photo.png", "second.png"});
    ASSERT_EQ(pooled.status, 0) << describe(pooled);
    EXPECT_EQ(std::regex_search(pooled.err, std::regex("bgrm: fetching ")), true) << pooled.err;
    std::size_t fetches = 0;
    for (std::size_t at = pooled.err.find("bgrm: fetching "); at != std::string::npos;
         at = pooled.err.find("bgrm: fetching ", at + 1))
        ++fetches;
    EXPECT_EQ(fetches, 1u) << pooled.err;
    EXPECT_EQ(hub_->downloads().size(), 2u);  // u2netp, then birefnet-lite's model
    EXPECT_TRUE(fixtures::file_exists(dir_.path("out/photo.png")) && fixtures::file_exists(dir_.path("out/second.png")));
}

// The real model hub, as this environment reaches it (its HF_* variables and
// CA bundle pass through ctest), into an empty cache: a text model is fetched
// into the standard layout and refused by the adaptation with its reason.
TEST(RealHubModel, a_text_model_is_fetched_and_refused_with_why) {
    const std::string cache = BGRM_REAL_HUB_CACHE;
    std::error_code ec;
    fs::remove_all(cache, ec);
    fixtures::temp_dir dir;
    fixtures::write_png(dir.path("photo.png"), 64, 48, 3, fixtures::gradient(64, 48, 3));
    launch_request launch;
    launch.exe = BGRM_EXE;
    launch.cwd = dir.str();
    launch.args = {"-m", "hf:Xenova/all-MiniLM-L6-v2/onnx/model_quantized.onnx", "photo.png"};
    launch.env = {{"HOME", dir.path("home")}, {"XDG_CACHE_HOME", dir.path("xdg")}, {"HF_HUB_CACHE", cache},
                  {"HF_HUB_OFFLINE", std::nullopt}, {"BGRM_MODEL", std::nullopt}, {"BGRM_MODELS", std::nullopt}};
    const run_result result = cli_test::run_tool(launch);
    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(result.status, 3) << describe(result);
    EXPECT_TRUE(has_match(result.err, "\nbgrm: Xenova/all-MiniLM-L6-v2/onnx/model_quantized\\.onnx: 23\\.0 MB in "))
        << result.err;
    EXPECT_TRUE(contains(result.err, "bgrm: cannot adapt hf:Xenova/all-MiniLM-L6-v2/onnx/model_quantized.onnx: its "
                                     "first input 'input_ids' is int64 [batch_size, sequence_length], not a float "
                                     "image N x 3 x H x W: it is not an image model\n"))
        << result.err;
    const std::string repo = cache + "/models--Xenova--all-MiniLM-L6-v2";
    const std::string commit = fixtures::read_file(repo + "/refs/main");
    EXPECT_EQ(fs::read_symlink(repo + "/snapshots/" + commit + "/onnx/model_quantized.onnx").string(),
              "../../../blobs/afdb6f1a0e45b715d0bb9b11772f032c399babd23bfc31fed1c170afc848bdb1");
    EXPECT_FALSE(fixtures::file_exists(dir.path("photo.out.png")));
}

}  // namespace
