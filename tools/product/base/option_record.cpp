// SPDX-License-Identifier: MIT
#include "option_record.h"

#include <sstream>

namespace bgrm_tool {

namespace {

// Turns a list of option records into help text for a terminal, a man page or a Markdown table, so
// that the three come from the same data. The syntax argument decides how a name is spelled: as a
// command-line flag, a subcommand or a query field. The terminal and Markdown listings share
// option_label, while the man page builds its own labels, because font switches go between their
// parts. Help text passes through help_with_environment in all three.
constexpr std::size_t k_help_width = 80;
constexpr std::size_t k_help_column = 25;  // where the help text starts beside a label

std::string help_with_environment(const option_record &record) {
    std::string text = record.help;
    if (record.environment) text += std::string(" (env: ") + record.environment + ")";
    return text;
}

// The words of text as lines of at most width characters.
std::vector<std::string> wrapped(const std::string &text, std::size_t width) {
    std::vector<std::string> lines;
    std::istringstream words(text);
    std::string line;
    for (std::string word; words >> word;) {
        // The 1 is the joining space: at width 55, a line of 50 takes a word of 4 but not one of
        // 5. A word longer than the width is never split and gets a line to itself.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// "  -m, --model MODEL" or "      --mask": long names line up whether or
// not there is a short one.
std::string indented_label(const option_record &record, option_syntax syntax) {
    if (syntax != option_syntax::command_line) return "  " + option_label(record, syntax);
    // Six spaces are the usual two plus the four that "-m, " would take.
    return (record.short_name ? "  " : "      ") + option_label(record, syntax);
}

}  // namespace

std::string option_label(const option_record &record, option_syntax syntax) {
    if (syntax == option_syntax::subcommand)
        return std::string(record.long_name) + (record.value_hint ? std::string(" ") + record.value_hint : "");
    // A field without a value hint is shown as switched on, "name=1".
    if (syntax == option_syntax::query)
        return std::string(record.long_name) + "=" + (record.value_hint ? record.value_hint : "1");
    std::string label;
    if (record.short_name) label = std::string("-") + record.short_name + ", ";
    label += std::string("--") + record.long_name;
    if (record.value_hint) label += std::string(" ") + record.value_hint;
    return label;
}

std::string help_listing(const option_records &records, option_syntax syntax) {
    std::string text;
    const std::string margin(k_help_column, ' ');
    for (const option_record &record : records) {
        const std::string label = indented_label(record, syntax);
        const std::vector<std::string> lines = wrapped(help_with_environment(record), k_help_width - k_help_column);
        std::size_t first = 0;
        // The label needs two spaces after it, so up to 23 characters share the line with the
        // help; "  -m, --model MODEL" has 19 and is padded by 6. A longer label stands alone, as
        // does one whose help is empty, which also keeps lines[0] valid.
        if (label.size() + 2 <= k_help_column && !lines.empty()) {
            text += label + std::string(k_help_column - label.size(), ' ') + lines[0] + "\n";
            first = 1;
        } else {
            text += label + "\n";
        }
        for (std::size_t i = first; i < lines.size(); ++i) text += margin + lines[i] + "\n";
    }
    return text;
}

std::string roff_escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // roff takes a line that starts with a dot or an apostrophe as a request; the zero-width \& in
    // front makes it plain text. Only the start of the text is checked, so this covers one output
    // line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string man_listing(const option_records &records, option_syntax syntax) {
    std::string text;
    for (const option_record &record : records) {
        std::string label;
        if (syntax == option_syntax::query) {
            // The names are escaped piece by piece, since escaping the finished label would also
            // turn the backslashes of its font switches into text.
            label = "\\fB" + roff_escaped(record.long_name) + "=\\fR\\fI" +
                    roff_escaped(record.value_hint ? record.value_hint : "1") + "\\fR";
        } else if (syntax == option_syntax::subcommand) {
            label = "\\fB" + roff_escaped(record.long_name) + "\\fR";
            if (record.value_hint) label += " \\fI" + roff_escaped(record.value_hint) + "\\fR";
        } else {
            if (record.short_name) label = std::string("\\fB\\-") + record.short_name + "\\fR, ";
            label += "\\fB\\-\\-" + roff_escaped(record.long_name) + "\\fR";
            if (record.value_hint) label += " \\fI" + roff_escaped(record.value_hint) + "\\fR";
        }
        // .TP takes the next line as the tag and what follows as its indented paragraph, so label
        // and help must stay on separate lines.
        text += ".TP\n" + label + "\n" + roff_escaped(help_with_environment(record)) + "\n";
    }
    return text;
}

std::string markdown_listing(const option_records &records, option_syntax syntax) {
    std::string text = syntax == option_syntax::query        ? "| field | what it does |\n|---|---|\n"
                       : syntax == option_syntax::subcommand ? "| command | what it does |\n|---|---|\n"
                                                             : "| option | what it does |\n|---|---|\n";
    for (const option_record &record : records) {
        std::string help = help_with_environment(record);
        // A bare pipe would end the table cell. The search resumes two characters on, past the
        // backslash and the pipe: in "a|b" the pipe at 1 moves to 2 and the search goes on at 3,
        // where a step of one would find the same pipe forever.
        for (std::size_t at = help.find('|'); at != std::string::npos; at = help.find('|', at + 2))
            help.replace(at, 1, "\\|");
        std::string label = option_label(record, syntax);
        for (std::size_t at = label.find('|'); at != std::string::npos; at = label.find('|', at + 2))
            label.replace(at, 1, "\\|");
        if (record.detail) help += std::string(" ([more](") + record.detail + "))";
        text += "| `" + label + "` | " + help + " |\n";
    }
    return text;
}

}  // namespace bgrm_tool
