// SPDX-License-Identifier: MIT
#include "model_resolver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "content_hash.h"
#include "default_model.h"
#include "download_progress.h"
#include "hub_names.h"
#include "model_catalog.h"
#include "model_recipe.h"
#include "model_reference.h"
#include "onnx_file.h"
#include "prepared_models.h"

namespace fs = std::filesystem;

namespace bgrm_tool {

namespace {

// Turns a model reference into a file that can be loaded, or into a state and a message that say
// why there is none. resolve_model settles the text and the models folder, then hands over to the
// route for a name, a hub reference or a path. Source files found on the way go through by_recipe,
// which takes them as they are or has them adapted in the prepared-model cache; installed
// catalogue models skip it. The lookup handed along carries the settings and the log, and its
// fetch flag decides whether downloading and adapting may happen. The listings run the same routes
// with fetch off.
const char k_model_extension[] = ".onnx";
const char k_prepared_model_file[] = "model.onnx";
const char k_model_package_prefix[] = "tavrimel-bgrm-model-";
// A catalogue model from the hub that a user without the default may take.
const char k_suggested_hub_model[] = "birefnet-lite";
constexpr int k_library_side = 320;
constexpr std::size_t k_commit_digits_shown = 7;

// An unset variable and an empty one both read as "", so setting BGRM_MODEL to nothing is the same
// as not setting it.
std::string env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

bool is_file(const std::string &path) {
    // The error_code form does not throw, so a path that cannot be examined simply counts as no
    // file.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_directory(const std::string &path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
    // An empty text is found at every position, so the loop below would never end.
    if (from.empty()) return;
    // The search goes on behind the inserted text, so a replacement that holds the searched text
    // is not replaced again: "DIR" by "/DIR/x" is done once and stops.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void say(const model_lookup &lookup, const std::string &line) {
    if (lookup.log) lookup.log(line);
}

// The folder spelling with DIR given: "--models /x".
std::string folder_option(const model_lookup &lookup, const std::string &dir) {
    std::string text = lookup.folder_spelling;
    replace_all(text, "DIR", dir);
    return text;
}

// Builds a result without a usable file. Callers pass missing for a model that could still be
// fetched or installed, so that a listing can tell it from one that cannot be used.
resolved_model refused(const std::string &shown, const std::string &error,
                       model_state state = model_state::refused) {
    resolved_model result;
    result.state = state;
    result.shown = shown;
    result.error = error;
    return result;
}

// The folder searched first, or why it cannot be.
struct chosen_folder {
    std::string dir;  // "" for none
    std::string error;
};

// The lookup's own folder wins, and BGRM_MODELS is read only when that is empty. Having no folder
// is fine and gives two empty strings. A folder that was named but cannot be used is an error, and
// resolve_model then refuses the reference, even a path that would not be searched for in the
// folder.
chosen_folder models_folder(const model_lookup &lookup) {
    const bool from_environment = lookup.models_dir.empty();
    const std::string dir = from_environment ? env("BGRM_MODELS") : lookup.models_dir;
    if (dir.empty() || is_directory(dir)) return {dir, ""};
    const std::string named = from_environment ? "BGRM_MODELS=" + dir : "the models folder " + dir;
    std::error_code ec;
    return {"", named + (fs::exists(dir, ec) ? " is not a folder" : " does not exist")};
}

// Whether the model's first input is already the library's 1 x 3 x 320 x 320
// floats: a file someone prepared, to be taken as it is.
bool takes_library_input(const std::string &path) {
    onnx::ValueInfoProto input;
    std::string error;
    if (!read_first_input(path, input, error) || !input.type().has_tensor_type()) return false;
    const onnx::TypeProto::Tensor &tensor = input.type().tensor_type();
    if (tensor.elem_type() != onnx::TensorProto::FLOAT || tensor.shape().dim_size() != 4) return false;
    const int64_t wanted[] = {1, 3, k_library_side, k_library_side};
    // A dimension that is symbolic or unset reads as 0 here, so a model with a dynamic batch,
    // height or width does not match and is left to its recipe.
    for (int i = 0; i < 4; ++i)
        if (tensor.shape().dim(i).dim_value() != wanted[i]) return false;
    return true;
}

// A model's file and what is known of it before its recipe is applied.
struct model_source_file {
    std::string path;
    std::string origin;
    // What messages call the model; by_recipe puts it in place of the path in log lines and
    // errors.
    std::string shown;
};

// The SHA-256 a file of the hub's cache is stored under: the name of the
// blob its snapshot entry leads to; "" for any other file. The blob's name,
// not what a hub announced, is what the bytes are.
std::string blob_sha256(const std::string &path) {
    std::error_code ec;
    // canonical follows the snapshot's link to the blob itself. A plain file resolves to its own
    // folder, which is normally not called "blobs", and so gives "".
    const fs::path blob = fs::canonical(path, ec);
    if (ec || blob.parent_path().filename() != "blobs") return "";
    const std::string name = blob.filename().string();
    // A blob may carry a name that is not in the form of a SHA-256; "" then makes by_recipe hash
    // the file.
    return is_sha256(name) ? name : "";
}

// The source taken by recipe: as it is when the recipe asks for nothing and
// adaptation is not required (a model from the hub always is, so that the
// self-check guards it), else adapted, checked and kept in the prepared-model
// cache; without fetch, only an entry made before is taken.
resolved_model by_recipe(const model_source_file &source, const model_recipe &recipe, bool always_prepare,
                         const model_lookup &lookup) {
    resolved_model result;
    result.shown = source.shown;
    result.origin = source.origin;
    result.source_path = source.path;
    result.licence = recipe.licence;
    // A file taken here is neither hashed nor adapted, and its result carries no identity.
    if (!always_prepare && is_contract_recipe(recipe)) {
        result.state = model_state::ready;
        result.path = source.path;
        return result;
    }
    // The blob's name spares reading a whole model just to hash it. When both ways give nothing,
    // the file could not be hashed and error says why.
    std::string sha256 = blob_sha256(source.path), error;
    if (sha256.empty()) sha256 = file_sha256(source.path, error);
    if (sha256.empty()) return refused(source.shown, error);
    // The identity joins the key made from recipe and source hash with that hash itself, so it
    // changes when either the source file or its adaptation does. A recipe without a name goes by
    // "model".
    result.identity = "prepared " + (recipe.name.empty() ? std::string("model") : recipe.name) + "-" +
                      prepared_key(recipe, sha256) + " from sha256 " + sha256;
    if (!lookup.fetch) {
        const std::string entry = prepared_entry(recipe, sha256);
        const std::string model = entry + "/" + k_prepared_model_file;
        // An empty entry must be ruled out first: the path built from it would be "/model.onnx",
        // at the root of the file system.
        if (!entry.empty() && is_file(model)) {
            result.state = model_state::ready;
            result.path = model;
        } else {
            // This is kept apart from a refusal because the source is good and only the work is
            // left to do. source_path is already set, so a listing can show where the fetched file
            // lies.
            result.state = model_state::not_prepared;
            result.error = source.shown + " is at hand (" + source.path + ") but not adapted by its recipe yet";
        }
        return result;
    }
    prepare_request request;
    request.source_path = source.path;
    request.source_sha256 = sha256;
    request.recipe = recipe;
    // The source's path, often a blob deep in a cache, is swapped for the name the user knows
    // before a line is passed on. The lambda holds references to source and lookup, so the request
    // must not be used after this call returns.
    if (lookup.log)
        request.log = [&](std::string line) {
            replace_all(line, source.path, source.shown);
            lookup.log(line);
        };
    const prepared_model prepared = prepare_model(request);
    if (!prepared.error.empty()) {
        std::string why = prepared.error;
        replace_all(why, source.path, source.shown);
        return refused(source.shown, why);
    }
    // A reused entry was adapted and checked when it was made, so there is no new work to report.
    if (!prepared.reused) {
        say(lookup, "adapted " + source.shown + ": " + adaptation_summary(prepared.adaptation));
        say(lookup, "self-check passed: " + self_check_summary(prepared.check));
    }
    result.state = model_state::ready;
    result.path = prepared.path;
    result.private_directory = prepared.private_directory;
    return result;
}

// The recipe in a model file's sidecar: nullopt when there is none; its
// mistakes, one line, in error.
std::optional<model_recipe> sidecar_recipe(const std::string &path, const std::string &name, std::string &error) {
    // There are three outcomes: a recipe, nullopt with an empty error for no sidecar, and nullopt
    // with an error for one that cannot be used. The caller has to look at error to tell the last
    // two apart.
    std::optional<recipe_parse> parsed = read_recipe_file(sidecar_path(path));
    if (!parsed) return std::nullopt;
    for (const std::string &mistake : parsed->errors) error += (error.empty() ? "" : "; ") + mistake;
    if (!error.empty()) return std::nullopt;
    // A sidecar may leave out the name; the file's stem stands in, since the name becomes part of
    // the cache entry's.
    if (parsed->recipe.name.empty()) parsed->recipe.name = name;
    return parsed->recipe;
}

// "isnet.onnx" gives "isnet". "my model.onnx" gives "model", because a space is not allowed in a
// recipe's name. A file called just ".onnx" is not longer than the extension, keeps its name,
// fails the rule for its leading '.' and gives "model" too. The "- 1" leaves out the array's
// closing null, so the extension counts as 5 characters.
std::string stem_of(const std::string &path) {
    std::string name = fs::path(path).filename().string();
    if (name.size() > sizeof k_model_extension - 1 &&
        name.compare(name.size() - (sizeof k_model_extension - 1), std::string::npos, k_model_extension) == 0)
        name.resize(name.size() - (sizeof k_model_extension - 1));
    return is_plain_recipe_name(name) ? name : "model";
}

// A file given by path, or found in the models folder as NAME.onnx: with its
// sidecar's recipe; else, for a catalogue name, with the catalogue's recipe
// unless the file already takes the library's input; else as it is.
resolved_model from_model_file(const std::string &path, const std::string &shown, const std::string &origin,
                               const known_model *entry, const model_lookup &lookup) {
    const model_source_file source{path, origin, shown};
    std::string error;
    if (std::optional<model_recipe> recipe = sidecar_recipe(path, stem_of(path), error))
        return by_recipe(source, *recipe, false, lookup);
    // A sidecar with mistakes refuses the model; it is not passed over in favour of the
    // catalogue's recipe, which could feed the file wrongly without a word.
    if (!error.empty()) return refused(shown, error);
    // A file already prepared may lie in the folder under a catalogue name. Its input shape gives
    // it away, and applying the recipe again would normalise its input twice.
    if (entry && !is_contract_recipe(entry->recipe()) && !takes_library_input(path))
        return by_recipe(source, entry->recipe(), false, lookup);
    // A default recipe is the contract's own, so by_recipe returns the file untouched; the licence
    // set here plays no part in that test.
    model_recipe as_it_is;
    if (entry) as_it_is.licence = entry->recipe().licence;
    return by_recipe(source, as_it_is, false, lookup);
}

std::string commit_shown(const std::string &commit) { return commit.substr(0, k_commit_digits_shown); }

// A file of the hub: from the models folder's copy of the hub's layout, else
// from the hub's cache or the hub itself.
resolved_model from_hub(const hub_file &file, const model_recipe &recipe, const char *notice, const std::string &shown,
                        const std::string &folder, const std::string &folder_hint, const model_lookup &lookup) {
    const hub_settings settings = hub_settings_from_environment();
    if (!folder.empty()) {
        // The folder is searched as if it were the hub's cache, offline so that nothing is
        // downloaded into it. The problem is cleared so that a fault in the environment's hub
        // settings does not stop a local search. A miss is not an error and goes on to the usual
        // cache.
        hub_settings in_folder = settings;
        in_folder.cache_dir = folder;
        in_folder.offline = true;
        in_folder.problem.clear();
        const hub_fetch_result found = find_in_hub_cache(file, in_folder);
        if (found.ok())
            return by_recipe({found.path,
                              "the models folder " + folder + " (the hub's layout: " + file.repo + " at commit " +
                                  commit_shown(found.commit) + ")",
                              shown},
                             recipe, true, lookup);
    }
    // This first look decides whether a download is announced or, without fetch, the model is
    // reported as missing. With fetch on, fetch_from_hub runs below in either case, and its result
    // is the one used.
    hub_fetch_result fetched = find_in_hub_cache(file, settings);
    if (!fetched.ok()) {
        if (!lookup.fetch)
            return refused(shown,
                           shown + " is not fetched yet (it is on first use, or by bgrm models pull); its place in the "
                                   "hub's cache: " + fetched.place_for_file,
                           model_state::missing);
        // Offline, the fetch below only reports what is missing.
        if (!settings.offline) {
            if (notice) say(lookup, notice);
            say(lookup, "fetching " + hub_file_name(file) + " from the model hub at " + settings.endpoint + " into " +
                            settings.cache_dir);
        }
    }
    if (lookup.fetch) fetched = fetch_from_hub(file, settings, lookup.hub);
    if (!fetched.ok()) {
        std::string error = fetched.error;
        // Putting a file in place by hand is suggested only when the hub was out of reach or
        // offline. The hint is empty for hf: references, because the folder's NAME.onnx is looked
        // up for names only.
        if ((fetched.failure == hub_failure::unreachable || fetched.failure == hub_failure::offline_not_cached) &&
            !folder_hint.empty())
            error += " or " + folder_hint;
        return refused(shown, error);
    }
    return by_recipe({fetched.path,
                      "the model hub (" + file.repo + " at commit " + commit_shown(fetched.commit) + ", cached in " +
                          settings.cache_dir + ")",
                      shown},
                     recipe, true, lookup);
}

// "" or the line on how to get a catalogue model that is not here.
std::string ways_to_get(const known_model &entry, bool is_default, const model_lookup &lookup) {
    const std::string name = entry.name;
    std::string text = (is_default ? "the default model " : "the model ") + name + " is not installed: ";
    // The test is on the name, not on is_default, so the package is also offered when the user
    // asked for the default model by name.
    if (name == k_default_model_name) text += "install the package " + std::string(k_model_package_prefix) + name + ", ";
    text += "prepare it with " + prepare_command() + " " + name + ", use a model from the model hub by name (" +
            k_suggested_hub_model + ", or any that bgrm models list shows), or put " + name +
            ".onnx in a models folder (" + lookup.folder_spelling + ")";
    return text;
}

// The order of the search is the rule here: NAME.onnx in the models folder, then the hub for a
// catalogue model kept there, then the installed models for the rest of the catalogue. Only a name
// the catalogue does not hold is tried as a file of exactly that name. A file in the folder
// therefore takes the place of a catalogue model.
resolved_model from_name(const std::string &name, bool is_default, const std::string &folder,
                         const model_lookup &lookup) {
    const known_model *entry = find_known_model(name);
    if (!folder.empty()) {
        const std::string in_folder = (fs::path(folder) / (name + k_model_extension)).string();
        if (is_file(in_folder)) return from_model_file(in_folder, name, "the models folder " + folder, entry, lookup);
    }
    if (entry && entry->from_hub()) {
        const model_source &source = entry->recipe().source;
        hub_file file{source.hub_repo, source.hub_file};
        // An entry without a revision leaves the default of hub_file standing instead of
        // overwriting it with "".
        if (!source.hub_revision.empty()) file.revision = source.hub_revision;
        return from_hub(file, entry->recipe(), entry->notice, name, folder,
                        "put " + name + ".onnx in a models folder (" + lookup.folder_spelling + ")", lookup);
    }
    if (entry) {
        const std::string found = find_prepared_model(name, lookup.data_dirs);
        if (found.empty()) return refused(name, ways_to_get(*entry, is_default, lookup), model_state::missing);
        // Asked without data folders, model_places gives the model cache first; comparing with it
        // tells a model prepared here from an installed one.
        const std::string cache_place = model_places(name, {}).front();
        resolved_model result;
        result.state = model_state::ready;
        result.shown = name;
        // A file found here was prepared beforehand, so it skips by_recipe, and the source and the
        // file to load are the same.
        result.path = result.source_path = found;
        result.licence = entry->recipe().licence;
        result.origin = found == cache_place ? "the model cache, where prepare_model.sh put it"
                                             : "the installed models in " + fs::path(found).parent_path().string();
        return result;
    }
    // Not a name bgrm knows: a file of that name, as before names existed.
    if (is_file(name)) return from_model_file(name, name, "the file " + name, nullptr, lookup);
    std::string error = "no model named '" + name + "'";
    if (!folder.empty()) error += " (nor " + name + ".onnx in the models folder " + folder + ")";
    return refused(name, error + "; the models known by name are " + known_model_names() +
                             "; or give hf:ORG/NAME/FILE or the path of an .onnx file");
}

resolved_model from_path(const std::string &path, const model_lookup &lookup) {
    if (is_directory(path))
        return refused(path, path + " is a folder, not a model file: name an .onnx file in it, or search it for models "
                                    "by name with " + folder_option(lookup, path));
    if (!is_file(path)) {
        std::error_code ec;
        // symlink_status does not follow a link, so a link whose target is gone counts as there
        // and is reported as not a regular file, not as a missing one.
        const bool there = fs::exists(fs::symlink_status(path, ec));
        return refused(path, there ? path + " is not a regular file, so not a model" : "no such model file: " + path);
    }
    // No catalogue entry goes along: isnet.onnx given by path is read by its own sidecar or as it
    // is, whatever the catalogue says of that name.
    return from_model_file(path, path, "the file " + path, nullptr, lookup);
}

resolved_model from_hub_reference(const model_reference &reference, const std::string &folder,
                                  const model_lookup &lookup) {
    const std::string shown = shown_reference(reference);
    const known_model *entry = find_hub_model(reference.hub.repo, reference.hub.path);
    hub_file file = reference.hub;
    if (file.path.empty()) {
        if (!entry)
            return refused(shown, shown + " names no file, and the catalogue has none of " + file.repo +
                                      ": name the ONNX file, as hf:" + file.repo + "/PATH.onnx");
        file.path = entry->recipe().source.hub_file;
    }
    // A revision the user gave wins, then the catalogue's pinned one, and else the default of
    // hub_file stays.
    if (!reference.revision_given && entry && !entry->recipe().source.hub_revision.empty())
        file.revision = entry->recipe().source.hub_revision;
    model_recipe recipe;
    if (entry) {
        recipe = entry->recipe();
    } else {
        // The part behind the '/' names the recipe, so "org/net" gives "net". The '/' is there
        // because parse_model_reference has checked the repository's form. The other settings keep
        // their defaults, which are the library's contract.
        recipe.name = file.repo.substr(file.repo.find('/') + 1);
        recipe.source.hub_repo = file.repo;
        recipe.source.hub_file = file.path;
    }
    return from_hub(file, recipe, entry ? entry->notice : nullptr, shown, folder, "", lookup);
}

// The message of a $BGRM_MODEL that cannot be used, saying that it is the
// variable's value.
std::string environment_error(const model_reference &reference, const resolved_model &result,
                              const model_lookup &lookup) {
    const std::string &value = reference.text;
    if (reference.kind == reference_kind::path && is_directory(value))
        return "BGRM_MODEL=" + value + " names a folder, not a model file: name an .onnx file in it, or set "
               "BGRM_MODELS=" + value + " to find models by name there";
    // This compares with the exact sentence from_path writes. When that wording changes, it has to
    // change here too, or the case falls through to the general message below.
    if (reference.kind == reference_kind::path && result.state == model_state::refused &&
        result.error == "no such model file: " + value)
        return "BGRM_MODEL=" + value + " names no file (unset it for the default model)";
    (void)lookup;
    return "BGRM_MODEL=" + value + ": " + result.error;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    // These are decimal megabytes: 176500000 bytes read as "176.5 MB".
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    return text;
}

std::string padded(const std::string &text, std::size_t width) {
    // Text that fills the column or overruns it still gets one space, so that it does not run into
    // what follows: at width 18, "isnet" gets 13 spaces and a name of 20 characters gets one.
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::uint64_t size_of(const std::string &path) {
    std::error_code ec;
    const std::uintmax_t size = path.empty() ? 0 : fs::file_size(path, ec);
    // On failure file_size returns the largest value of its type, which must not be shown as a
    // size. An empty path leaves ec clear and gives 0 as well.
    return ec ? 0 : std::uint64_t(size);
}

// The state of a listed model, as its first line says it.
std::string state_text(const listed_model &model) {
    const resolved_model &r = model.resolved;
    switch (r.state) {
    case model_state::ready:
        return "ready, " + megabytes(model.size) + ": " + r.path;
    case model_state::not_prepared:
        return "fetched, adapted on first use: " + r.source_path;
    case model_state::missing:
        // The source's prefix parts the missing models into those a pull can fetch and those that
        // have to be installed.
        if (model.source.rfind(k_hub_reference_prefix, 0) == 0)
            return "not fetched yet" + (model.size_text.empty() ? std::string() : " (about " + model.size_text + ")") +
                   ": fetched on first use, or by bgrm models pull " + model.name;
        return "not installed" + (model.size_text.empty() ? std::string() : " (about " + model.size_text + ")");
    case model_state::refused: break;
    }
    return "cannot be used: " + r.error;
}

}  // namespace

model_lookup reporting_lookup(const std::function<void(const std::string &)> &write, bool terminal, int columns,
                              const std::string &prefix) {
    model_lookup lookup;
    // A bar a download left unfinished (it broke off) is ended before the next line.
    const auto bar_open = std::make_shared<bool>(false);
    // Both callbacks are stored in the lookup and run after this function has returned, so they
    // hold copies, and they share bar_open through a pointer. The copy given to the hub below
    // works on the same flag.
    lookup.log = [write, prefix, bar_open](const std::string &line) {
        write((*bar_open ? "\n" : "") + prefix + ": " + line + "\n");
        *bar_open = false;
    };
    lookup.hub.log = lookup.log;
    const download_display display(terminal, columns, prefix + ": ");
    // Only a terminal shows a bar that is redrawn in place, so elsewhere the flag stays false and
    // log lines get no extra line break.
    lookup.hub.progress = [write, display, terminal, bar_open](const download_progress &progress) {
        const std::string text = display.text_for(progress);
        if (!text.empty()) write(text);
        *bar_open = terminal && !progress.finished;
        return true;
    };
    return lookup;
}

resolved_model resolve_model(const std::string &reference, const model_lookup &lookup) {
    std::string text = reference;
    bool from_environment = false, is_default = false;
    if (text.empty()) {
        text = env("BGRM_MODEL");
        // This is true only when the variable supplied the text, so a reference given outright is
        // not blamed on BGRM_MODEL.
        from_environment = !text.empty();
    }
    if (text.empty()) {
        text = k_default_model_name;
        is_default = true;
    }
    const reference_parse parsed = parse_model_reference(text);
    resolved_model result;
    const chosen_folder folder = models_folder(lookup);
    // Faults of form and of the folder are settled before any route runs, so a route can count on
    // a well-formed reference and a folder that is "" or was found to exist.
    if (!parsed.error.empty()) {
        result = refused(text, parsed.error);
    } else if (!folder.error.empty()) {
        result = refused(text, folder.error);
    } else {
        switch (parsed.reference.kind) {
        case reference_kind::name: result = from_name(parsed.reference.name, is_default, folder.dir, lookup); break;
        case reference_kind::hub: result = from_hub_reference(parsed.reference, folder.dir, lookup); break;
        case reference_kind::path: result = from_path(parsed.reference.path, lookup); break;
        }
    }
    result.from_environment = from_environment;
    // A model that is not prepared yet keeps its own message, because the variable's value is
    // right; other failures are reworded to name the variable.
    if (from_environment && !result.ok() && result.state != model_state::not_prepared)
        result.error = environment_error(parsed.reference, result, lookup);
    return result;
}

std::vector<listed_model> list_models(const model_lookup &lookup) {
    model_lookup looking = lookup;
    // With fetch off, listing downloads and adapts nothing, though a file that has a recipe to
    // apply may still be hashed to find its cache entry.
    looking.fetch = false;
    looking.log = nullptr;
    std::vector<listed_model> listed;
    const bool default_from_environment = !env("BGRM_MODEL").empty();
    for (const known_model &entry : known_models()) {
        listed_model model;
        const model_recipe &recipe = entry.recipe();
        // An entry not known by name is listed as hf:ORG/NAME, a spelling that resolve_model
        // accepts below and that the user can type.
        model.name = entry.by_name ? entry.name : k_hub_reference_prefix + recipe.source.hub_repo;
        model.what = entry.what;
        model.source = source_text(recipe.source);
        model.licence = recipe.licence;
        model.verified = entry.verified;
        // With BGRM_MODEL set no entry is marked, since the variable then decides what runs
        // without -m.
        model.is_default = !default_from_environment && model.name == k_default_model_name;
        model.notice = entry.notice ? entry.notice : "";
        model.size_text = entry.size;
        model.resolved = resolve_model(model.name, looking);
        model.size = model.resolved.ok() ? size_of(model.resolved.path) : 0;
        listed.push_back(std::move(model));
    }
    const chosen_folder folder = models_folder(lookup);
    // A folder that cannot be used also has an empty dir, so the catalogue is still listed;
    // listing_text reports the error.
    if (folder.dir.empty()) return listed;
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry &file : fs::directory_iterator(folder.dir, ec)) {
        const std::string name = file.path().filename().string();
        // For a name shorter than the extension this unsigned difference wraps round to a huge
        // number. The size test comes first in the condition below, so stem is not used then.
        // "isnet.onnx" gives 10 - 5 = 5.
        const std::size_t stem = name.size() - (sizeof k_model_extension - 1);
        if (name.size() <= sizeof k_model_extension - 1 || name.compare(stem, std::string::npos, k_model_extension) != 0)
            continue;
        // Catalogue names were listed above, where a file in the folder is already taken into
        // account. A stem that is not a plain name is left out, since it could not be asked for by
        // name.
        if (is_plain_recipe_name(name.substr(0, stem)) && !find_known_model(name.substr(0, stem)))
            names.push_back(name.substr(0, stem));
    }
    // A directory is read in no set order, so sorting keeps the listing the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        listed_model model;
        model.name = name;
        model.source = "the models folder " + folder.dir;
        model.resolved = resolve_model(name, looking);
        model.licence = model.resolved.licence;
        model.size = model.resolved.ok() ? size_of(model.resolved.path) : 0;
        listed.push_back(std::move(model));
    }
    return listed;
}

std::string listing_text(const std::vector<listed_model> &models, const model_lookup &lookup) {
    model_lookup looking = lookup;
    looking.fetch = false;
    looking.log = nullptr;
    std::string text = "Models by name (bgrm -m NAME; any ONNX file on the model hub as hf:ORG/NAME/FILE[@REVISION]).\n";
    const chosen_folder folder = models_folder(lookup);
    if (!folder.dir.empty()) text += "Searched first: the models folder " + folder.dir + ".\n";
    if (!folder.error.empty()) text += "The models folder cannot be used: " + folder.error + ".\n";
    // An empty reference takes the same way as a run without -m: BGRM_MODEL first, then the
    // default model.
    const resolved_model without = resolve_model("", looking);
    const std::string loaded = without.from_environment ? "BGRM_MODEL=" + env("BGRM_MODEL") : without.shown;
    text += "Without -m: " + loaded + (without.ok() ? ", " + without.path : " (" + without.error + ")") + "\n";
    for (const listed_model &model : models) {
        text += "\n" + padded(model.name + (model.is_default ? " (default)" : ""), 18) + state_text(model) + "\n";
        if (!model.what.empty()) text += "    " + model.what + "\n";
        text += "    from " + model.source;
        if (model.resolved.ok() && !model.resolved.origin.empty()) text += "; here: " + model.resolved.origin;
        text += "\n";
        if (!model.licence.empty()) text += "    licence: " + model.licence + "\n";
        // Models found only in the folder have no description, and this line on the catalogue's
        // recipes is left out for them.
        if (!model.what.empty())
            text += model.verified ? std::string("    verified: its recipe checked on the model itself\n")
                                   : std::string("    not yet verified: its recipe is its model card's, not checked "
                                                 "here on the model; the self-check guards it\n");
    }
    text += "\nPackage models are prepared with " + prepare_command() +
            " NAME...; hub models are fetched on first use, or ahead with bgrm models pull NAME...\n";
    return text;
}

}  // namespace bgrm_tool
