// SPDX-License-Identifier: MIT
#include "models_command.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "exit_status.h"
#include "file_names.h"
#include "model_recipe.h"
#include "prepared_models.h"

namespace bgrm_tool {

namespace {

struct models_command {
    const char *name;
    const char *arguments;
    const char *help;
    int (*run)(const std::vector<std::string> &args, tool_console &console);
};

int run_adapt(const std::vector<std::string> &args, tool_console &console);

const models_command k_commands[] = {
    {"adapt", "SOURCE.onnx OUTPUT.onnx [--recipe NAME|FILE]",
     "Adapts SOURCE to the model contract by its recipe (a built-in one by name, a recipe file, or else\n"
     "SOURCE.recipe.json beside it), self-checks the result and writes it to OUTPUT; a model that is\n"
     "refused leaves OUTPUT as it was. Built-in recipes:",
     run_adapt},
};

int usage_error(const tool_console &console, const std::string &reason) {
    console.write("bgrm models: " + printable_name(reason) + "\nTry 'bgrm models --help'.\n");
    return k_exit_usage;
}

std::string builtin_names() {
    std::string names;
    for (const model_recipe &recipe : builtin_recipes()) names += (names.empty() ? "" : ", ") + recipe.name;
    return names;
}

std::string help_text() {
    std::string text = "usage: bgrm models COMMAND ARGUMENTS\n\nCommands:\n";
    for (const models_command &command : k_commands) {
        text += "  bgrm models " + std::string(command.name) + " " + command.arguments + "\n";
        std::string help = command.help;
        std::size_t start = 0;
        while (start <= help.size()) {
            const std::size_t end = help.find('\n', start);
            text += "      " + help.substr(start, end - start) + "\n";
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    text += "      " + builtin_names() + ".\n\nRecipes and the self-check: docs/recipes.md.\n";
    return text;
}

// The recipe a --recipe value names: a built-in one, or a file.
std::optional<model_recipe> named_recipe(const std::string &value, const tool_console &console) {
    if (const model_recipe *builtin = find_builtin_recipe(value)) return *builtin;
    std::optional<recipe_parse> parsed = read_recipe_file(value);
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
    std::string name = path.substr(path.find_last_of('/') + 1);
    const std::size_t dot = name.rfind(".onnx");
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

int run_adapt(const std::vector<std::string> &args, tool_console &console) {
    std::vector<std::string> files;
    std::optional<std::string> recipe_option;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--recipe") {
            if (i + 1 == args.size()) return usage_error(console, "--recipe needs a NAME or FILE");
            recipe_option = args[++i];
        } else if (arg.rfind("--recipe=", 0) == 0) {
            recipe_option = arg.substr(std::strlen("--recipe="));
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return usage_error(console, "unknown option for adapt: " + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) return usage_error(console, "adapt takes SOURCE.onnx and OUTPUT.onnx");
    const std::string &source = files[0], &output = files[1];
    if (same_file(source, output)) return usage_error(console, "OUTPUT must not be SOURCE");

    std::optional<model_recipe> recipe;
    if (recipe_option) {
        recipe = named_recipe(*recipe_option, console);
    } else {
        std::optional<recipe_parse> sidecar = read_recipe_file(sidecar_path(source));
        if (!sidecar)
            return usage_error(console, "no recipe for " + source + ": give --recipe NAME|FILE or put one in " +
                                            sidecar_path(source));
        for (const std::string &error : sidecar->errors) console.write("bgrm models: " + printable_name(error) + "\n");
        if (sidecar->errors.empty()) recipe = sidecar->recipe;
    }
    if (!recipe) return k_exit_some_failed;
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

}  // namespace

bool is_models_invocation(int argc, char **argv) { return argc >= 2 && std::strcmp(argv[1], "models") == 0; }

int run_models(int argc, char **argv, tool_console &console) {
    if (argc < 3) return usage_error(console, "a command is needed");
    const std::string name = argv[2];
    if (name == "-h" || name == "--help") {
        std::fputs(help_text().c_str(), stdout);
        return k_exit_ok;
    }
    const std::vector<std::string> args(argv + 3, argv + argc);
    for (const std::string &arg : args)
        if (arg == "-h" || arg == "--help") {
            std::fputs(help_text().c_str(), stdout);
            return k_exit_ok;
        }
    for (const models_command &command : k_commands)
        if (name == command.name) return command.run(args, console);
    return usage_error(console, "unknown command: " + name);
}

}  // namespace bgrm_tool
