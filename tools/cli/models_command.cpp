// SPDX-License-Identifier: MIT
#include "models_command.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.h"
#include "file_names.h"
#include "interruption.h"
#include "model_recipe.h"
#include "model_resolver.h"
#include "prepared_models.h"

namespace bgrm_tool {

namespace {

// What a command was given: its words, and the options' values.
struct models_arguments {
    // What is left once the options are taken out, in the order given; each command checks the
    // number itself.
    std::vector<std::string> words;
    std::string models_dir;             // --models
    // Empty means the option was not given, and run_adapt then looks for the recipe beside the
    // source.
    std::optional<std::string> recipe;  // --recipe
};

using command_function = int (*)(const models_arguments &args, tool_console &console);

struct models_command {
    option_record record;  // its long name is "models NAME"
    const char *name;      // the word that picks it
    command_function run;
    // These two say which options parse_arguments accepts for the command. A known option the
    // command does not take is refused just like an unknown one.
    bool takes_models_dir;
    bool takes_recipe;
};

// Declared ahead because the table below needs their addresses, while their bodies use helpers
// that come after it.
int run_pull(const models_arguments &args, tool_console &console);
int run_list(const models_arguments &args, tool_console &console);
int run_path(const models_arguments &args, tool_console &console);
int run_adapt(const models_arguments &args, tool_console &console);

// The order of the rows is the order in the help, since models_command_records copies them as they
// stand. The word in name has to agree with the second word of the record's long name: run_models
// matches the first, the help shows the second.
const models_command k_commands[] = {
    {{'\0', "models pull", "MODEL...",
      "fetch and prepare models ahead (for images, CI and copies to machines without a network): each is resolved "
      "as -m resolves it, fetched from the model hub when that is its source, adapted by its recipe and "
      "self-checked; prints the path of each prepared file",
      nullptr, "models.md#fetching-ahead-and-working-offline"},
     "pull", run_pull, true, false},
    {{'\0', "models list", nullptr,
      "each model by name: the file it resolves to, where it came from, its licence, verified or not yet verified, "
      "its size (the same as --list-models); nothing is fetched",
      nullptr, "models.md"},
     "list", run_list, true, false},
    {{'\0', "models path", "MODEL",
      "the path of the file a run with -m MODEL loads, for scripts; nothing is fetched or adapted (exit 1 when it is "
      "not prepared yet: bgrm models pull MODEL)",
      nullptr, "models.md#fetching-ahead-and-working-offline"},
     "path", run_path, true, false},
    {{'\0', "models adapt", "SOURCE.onnx OUTPUT.onnx",
      "adapt SOURCE to the model contract by its recipe (--recipe, else SOURCE.recipe.json beside it), self-check "
      "the result and write it to OUTPUT; a model that is refused leaves OUTPUT as it was",
      nullptr, "recipes.md#adapting-a-model"},
     "adapt", run_adapt, false, true},
};

struct models_option {
    option_record record;
    // One of the two pointers is set and the other is nullptr. parse_arguments tells them apart by
    // text, both to choose where the value goes and to decide which takes_ flag of the command
    // applies.
    std::string models_arguments::*text;
    std::optional<std::string> models_arguments::*optional_text;
};

const models_option k_options[] = {
    {{'\0', "models", "DIR", "the folder searched first for models by name, as for bgrm (pull, list, path)",
      "BGRM_MODELS", "models.md#a-folder-of-models"},
     &models_arguments::models_dir, nullptr},
    {{'\0', "recipe", "NAME|FILE", "adapt by a built-in recipe of that name, or by a recipe file (adapt)", nullptr,
      "recipes.md#a-recipe"},
     nullptr, &models_arguments::recipe},
};

// Writes the reason and returns the usage status, so that a caller can refuse and leave in one
// return. The reason may quote words from the command line, hence printable_name over the whole of
// it.
int usage_error(const tool_console &console, const std::string &reason) {
    console.write("bgrm models: " + printable_name(reason) + "\nTry 'bgrm models --help'.\n");
    return k_exit_usage;
}

std::string builtin_names() {
    std::string names;
    for (const model_recipe &recipe : builtin_recipes()) names += (names.empty() ? "" : ", ") + recipe.name;
    return names;
}

// "Built-in recipes: a, b, ..." in lines of at most 80 columns.
std::string builtin_names_wrapped() {
    constexpr std::size_t k_columns = 80;
    std::string text, line = "Built-in recipes:";
    const std::vector<model_recipe> &recipes = builtin_recipes();
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        const std::string word = " " + recipes[i].name + (i + 1 < recipes.size() ? "," : ".");
        // Each word carries its leading space, which is dropped when the word opens a new line.
        // With 76 columns filled, a six-character word would make 82, so the line is closed and
        // the word starts the next one with five. A word that fits exactly to column 80 stays.
        if (line.size() + word.size() > k_columns) {
            text += line + "\n";
            line = word.substr(1);
        } else {
            line += word;
        }
    }
    return text + line + "\n";
}

std::string help_text_of_models() {
    return "usage: bgrm models COMMAND [OPTIONS] ARGUMENTS\n\nCommands:\n" +
           help_listing(models_command_records(), option_syntax::subcommand) + "\nOptions:\n" +
           help_listing(models_option_records(), option_syntax::command_line) +
           "\nA MODEL is a reference as -m takes it: a name, hf:ORG/NAME[/FILE][@REVISION]\n"
           "or a file. Models, recipes and the self-check: docs/models.md.\n" + builtin_names_wrapped();
}

model_lookup console_lookup(const models_arguments &args, const tool_console &console) {
    // The callback keeps a reference to console, so the lookup must not outlive it; run_pull uses
    // it only within its own call.
    model_lookup lookup = reporting_lookup([&console](const std::string &text) { console.write(text); },
                                           console.is_terminal(), console.columns(), "bgrm models");
    lookup.models_dir = args.models_dir;
    return lookup;
}

// Goes through the models one by one, and a failure sets the final status without stopping the
// rest. Standard output gets nothing but the paths of the models that are ready, one a line, so a
// script can read it while the messages go through the console.
int run_pull(const models_arguments &args, tool_console &console) {
    if (args.words.empty()) return usage_error(console, "pull takes the models to fetch and prepare");
    const model_lookup lookup = console_lookup(args, console);
    int status = k_exit_ok;
    for (const std::string &reference : args.words) {
        const resolved_model model = resolve_model(reference, lookup);
        // Asked before the result is looked at, so that a fetch broken off by a signal ends the
        // command with the signal's status rather than being reported as a model that failed.
        if (interruption_requested()) return interrupted_exit_status(interruption_signal());
        if (!model.ok()) {
            lookup.log(printable_name(model.error));
            status = k_exit_some_failed;
            continue;
        }
        // Such a model did resolve, but it was prepared for this run alone. Its path is therefore
        // not printed, and the command counts it as failed, since pull is there to leave something
        // for later runs.
        if (model.private_directory) {
            console.write("bgrm models: " + printable_name(model.shown) +
                          " was prepared for this run only: the prepared-model cache cannot be written\n");
            status = k_exit_some_failed;
            continue;
        }
        console.write("bgrm models: " + printable_name(model.shown) + " is ready, from " +
                      printable_name(model.origin) + "\n");
        std::printf("%s\n", model.path.c_str());
        // Standard output is buffered in blocks when it is a pipe or a file; the flush hands over
        // each path as soon as its model is ready instead of at the end.
        std::fflush(stdout);
    }
    return status;
}

int run_list(const models_arguments &args, tool_console &console) {
    if (!args.words.empty()) return usage_error(console, "list takes no arguments");
    // A plain lookup without the console's reporting; the folder is the one setting changed from
    // its defaults.
    model_lookup lookup;
    lookup.models_dir = args.models_dir;
    std::fputs(listing_text(list_models(lookup), lookup).c_str(), stdout);
    return k_exit_ok;
}

int run_path(const models_arguments &args, tool_console &console) {
    if (args.words.size() != 1) return usage_error(console, "path takes one model");
    model_lookup lookup;
    lookup.models_dir = args.models_dir;
    // Must be set before resolve_model is called: this command answers from what is already on the
    // machine.
    lookup.fetch = false;
    const resolved_model model = resolve_model(args.words[0], lookup);
    if (!model.ok()) {
        std::string why = model.error;
        // Only these two states get the advice to pull; for any other error the message stands
        // alone. The reference is repeated as the user typed it, so the suggested command can be
        // copied.
        if (model.state == model_state::not_prepared || model.state == model_state::missing)
            why += "; bgrm models pull " + args.words[0] + " prepares it";
        console.write("bgrm models: " + printable_name(why) + "\n");
        return k_exit_some_failed;
    }
    std::printf("%s\n", model.path.c_str());
    return k_exit_ok;
}

// The recipe a --recipe value names: a built-in one, or a file.
std::optional<model_recipe> named_recipe(const std::string &value, const tool_console &console) {
    // A built-in name is tried first, so a file of the same name in the current directory does not
    // replace it.
    if (const model_recipe *builtin = find_builtin_recipe(value)) return *builtin;
    std::optional<recipe_parse> parsed = read_recipe_file(value);
    // No value at all means there was nothing to read, while a file that was read but is wrong
    // comes back with its errors. Those are all printed before the recipe is refused, so that they
    // can be mended in one go.
    if (!parsed) {
        console.write("bgrm models: no recipe " + printable_name(value) + ": neither a built-in one (" +
                      builtin_names() + ") nor a file\n");
        return std::nullopt;
    }
    for (const std::string &error : parsed->errors) console.write("bgrm models: " + printable_name(error) + "\n");
    if (!parsed->errors.empty()) return std::nullopt;
    return parsed->recipe;
}

std::string stem(const std::string &path) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
    // name. For out/my.onnx the name starts at 4, the extension is found at 2 and my is left. A
    // file called just .onnx keeps its name, as the result would otherwise be empty.
    std::string name = path.substr(path.find_last_of('/') + 1);
    const std::size_t dot = name.rfind(".onnx");
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

int run_adapt(const models_arguments &args, tool_console &console) {
    if (args.words.size() != 2) return usage_error(console, "adapt takes SOURCE.onnx and OUTPUT.onnx");
    const std::string &source = args.words[0], &output = args.words[1];
    // Checked before anything is read or written, because the result would otherwise replace the
    // model it is made from.
    if (same_file(source, output)) return usage_error(console, "OUTPUT must not be SOURCE");

    std::optional<model_recipe> recipe;
    // With --recipe given the file beside the source is not looked at, even if the named recipe
    // turns out to be wrong.
    if (args.recipe) {
        recipe = named_recipe(*args.recipe, console);
    } else {
        // A missing recipe file is bad usage (2), because the user has to name one; a file that is
        // there but has errors is a failure (1), reached through the empty recipe below.
        std::optional<recipe_parse> sidecar = read_recipe_file(sidecar_path(source));
        if (!sidecar)
            return usage_error(console, "no recipe for " + source + ": give --recipe NAME|FILE or put one in " +
                                            sidecar_path(source));
        for (const std::string &error : sidecar->errors) console.write("bgrm models: " + printable_name(error) + "\n");
        if (sidecar->errors.empty()) recipe = sidecar->recipe;
    }
    // Both branches have already printed the reason when they leave the recipe empty, so nothing
    // is added here.
    if (!recipe) return k_exit_some_failed;
    // A recipe may come without a name. It then takes the output's, before the adaptation and the
    // message below use it.
    if (recipe->name.empty()) recipe->name = stem(output);

    const prepared_model prepared = adapt_and_check(source, *recipe, output);
    if (!prepared.error.empty()) {
        console.write("bgrm models: " + printable_name(prepared.error) + "\n");
        return k_exit_some_failed;
    }
    console.write("bgrm models: adapted " + printable_name(source) + " by the recipe " + printable_name(recipe->name) +
                  ": " + printable_name(adaptation_summary(prepared.adaptation)) + "\n");
    console.write("bgrm models: self-check passed: " + self_check_summary(prepared.check) + "\n");
    console.write("bgrm models: wrote " + printable_name(output) + "\n");
    return k_exit_ok;
}

const models_option *find_option(const std::string &name) {
    for (const models_option &option : k_options)
        if (name == option.record.long_name) return &option;
    return nullptr;
}

// Reads the words after the command: --NAME VALUE or --NAME=VALUE for the
// options the command takes, the rest its words ("--" ends the options).
std::string parse_arguments(const models_command &command, const std::vector<std::string> &words,
                            models_arguments &args) {
    bool options_ended = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[i];
        // Words shorter than three characters come here too, so that "--" and "-" are handled in
        // one place. The first "--" is swallowed; a second one is an ordinary word. A lone "-" is
        // a word as well, while -x is refused, since these commands have no short options.
        if (options_ended || word.size() < 3 || word.compare(0, 2, "--") != 0) {
            if (word == "--" && !options_ended) {
                options_ended = true;
                continue;
            }
            if (!options_ended && word.size() > 1 && word[0] == '-') return "unknown option for " + std::string(command.name) + ": " + word;
            args.words.push_back(word);
            continue;
        }
        const std::size_t equals = word.find('=');
        // For --models=/srv/m the equals sign is at 8, so six characters from position 2 give
        // models. The first equals sign is the one that counts, and later ones belong to the
        // value.
        const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const models_option *option = find_option(name);
        const bool taken = option && (option->text ? command.takes_models_dir : command.takes_recipe);
        if (!taken) return "unknown option for " + std::string(command.name) + ": --" + name;
        std::string value;
        if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < words.size()) {
            // The next word is taken whatever it looks like, even if it starts with dashes, and
            // ++i keeps it from being read again as a word of its own.
            value = words[++i];
        } else {
            return "--" + name + " needs a " + option->record.value_hint;
        }
        if (value.empty()) return "--" + name + " needs a non-empty value";
        // An option given twice keeps its last value.
        if (option->text) args.*(option->text) = value;
        else args.*(option->optional_text) = value;
    }
    // An empty string means success; run_models treats any other as the reason for a usage error.
    return "";
}

}  // namespace

std::string models_help_text() { return help_text_of_models(); }

option_records models_command_records() {
    option_records records;
    for (const models_command &command : k_commands) records.push_back(command.record);
    return records;
}

option_records models_option_records() {
    option_records records;
    for (const models_option &option : k_options) records.push_back(option.record);
    return records;
}

// Only the first argument counts. An input file called models therefore has to be given another
// way, such as ./models.
bool is_models_invocation(int argc, char **argv) { return argc >= 2 && std::strcmp(argv[1], "models") == 0; }

int run_models(int argc, char **argv, tool_console &console) {
    // Also guards what follows: with three arguments or more argv[2] exists, and argv + 3 is at
    // worst the end of the range, giving no words.
    if (argc < 3) return usage_error(console, "a command is needed");
    const std::string name = argv[2];
    const std::vector<std::string> words(argv + 3, argv + argc);
    bool help = name == "-h" || name == "--help";
    // Help is looked for before the command's name or its options are checked, so it is shown even
    // beside an unknown command or a wrong option, with status 0.
    for (const std::string &word : words) help = help || word == "-h" || word == "--help";
    if (help) {
        std::fputs(models_help_text().c_str(), stdout);
        return k_exit_ok;
    }
    for (const models_command &command : k_commands) {
        if (name != command.name) continue;
        models_arguments args;
        const std::string problem = parse_arguments(command, words, args);
        // Nothing of the command has run at this point, so a usage error has no effect beyond its
        // message.
        if (!problem.empty()) return usage_error(console, problem);
        return command.run(args, console);
    }
    return usage_error(console, "unknown command: " + name);
}

}  // namespace bgrm_tool
