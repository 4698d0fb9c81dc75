// SPDX-License-Identifier: MIT
// Every option the parsers take is listed, with its value, in --help, in
// serve --help, in the manual page and in the docs' tables; the lists are
// made from the parsers' own records, so this catches a record a parser
// reads but a text leaves out, and a text gone stale.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "models_command.h"
#include "option_record.h"
#include "options.h"
#include "request_options.h"
#include "serve_options.h"

namespace {

using namespace bgrm_tool;

// A file that can't be opened gives an empty string rather than an error, so a wrong path shows up
// later as every entry missing from that text.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A value each kind of option takes.
std::string sample_value(const char *hint) {
    static const std::map<std::string, std::string> values{
        {"MODEL", "isnet"},   {"FILE", "out.png"}, {"DIR", "out"},  {"COLOR", "white"},    {"N", "3"},
        {"N|auto", "auto"},   {"SIZE", "1G"},      {"SECONDS", "5"}, {"ADDR:PORT", "127.0.0.1:0"},
        {"png|jpeg", "jpeg"}};
    const auto found = values.find(hint);
    return found == values.end() ? "" : found->second;
}

// Gives the long form, then the short one if the record has it, so that each is parsed in its own
// run.
std::vector<std::string> spellings(const option_record &record) {
    std::vector<std::string> words{std::string("--") + record.long_name};
    if (record.short_name) words.push_back(std::string("-") + record.short_name);
    return words;
}

// The pointers borrow from the strings in words, so words must outlive the result and stay
// unchanged while it is in use.
std::vector<const char *> argv_of(const std::vector<std::string> &words) {
    std::vector<const char *> argv;
    for (const std::string &word : words) argv.push_back(word.c_str());
    return argv;
}

// One text to search, paired with the function that spells a record the way that text does. The
// same records can thus be looked up in differently marked-up texts.
struct listing {
    const char *name;
    std::string text;
    std::string (*entry)(const option_record &);
    bool is_help = false;  // an entry ends at a space or a line's end
};

// In a help, "  --foo" must not count as found because "  --foo-bar" is there, so a space or
// newline has to follow it. The manual and docs entries carry their own closing markup, and a
// plain search is enough for them.
bool lists(const listing &where, const std::string &entry) {
    if (!where.is_help) return where.text.find(entry) != std::string::npos;
    return where.text.find(entry + " ") != std::string::npos || where.text.find(entry + "\n") != std::string::npos;
}

// A help's label stands before its text, or alone on its line when it is long.
std::string help_entry(const option_record &r) { return "  " + option_label(r, option_syntax::command_line); }
std::string query_help_entry(const option_record &r) { return "  " + option_label(r, option_syntax::query); }
// Spelled as roff source, since the page is read unrendered: bold on, two escaped hyphens, the
// escaped name, then back to roman. The closing \fR keeps a name from matching a longer one that
// starts with it.
std::string man_entry(const option_record &r) { return "\\fB\\-\\-" + roff_escaped(r.long_name) + "\\fR"; }
std::string query_man_entry(const option_record &r) { return "\\fB" + roff_escaped(r.long_name) + "=\\fR"; }
std::string doc_entry(const option_record &r) {
    std::string label = option_label(r, option_syntax::command_line);
    // A bare pipe would end the Markdown table cell, so each gets a backslash. In "a|b" the pipe
    // at 1 becomes "\|" and now sits at 2, so the search resumes at 3; resuming at 2 would find
    // the same pipe forever.
    for (std::size_t at = label.find('|'); at != std::string::npos; at = label.find('|', at + 2)) label.replace(at, 1, "\\|");
    return "| `" + label + "` |";
}
std::string query_doc_entry(const option_record &r) {
    std::string label = option_label(r, option_syntax::query);
    for (std::size_t at = label.find('|'); at != std::string::npos; at = label.find('|', at + 2)) label.replace(at, 1, "\\|");
    return "| `" + label + "` |";
}

// EXPECT rather than ASSERT lets one run report every missing entry in every text.
void expect_listed(const option_records &records, const std::vector<listing> &listings) {
    for (const option_record &record : records)
        for (const listing &where : listings)
            EXPECT_TRUE(lists(where, where.entry(record)))
                << record.long_name << " is not in " << where.name << " as " << where.entry(record);
}

TEST(OptionDocs, every_command_line_option_is_taken_by_the_parser_and_listed_everywhere) {
    const option_records records = cli_option_records();
    for (const option_record &record : records)
        for (const std::string &word : spellings(record)) {
            std::vector<std::string> words{"bgrm", word};
            // The value goes in as an argument of its own, after the option, not joined to it with
            // an equals sign.
            if (record.value_hint) words.push_back(sample_value(record.value_hint));
            words.push_back("a.png");
            const std::vector<const char *> argv = argv_of(words);
            // An empty error is how the parser reports success; comparing with "" makes a failure
            // print the parser's message beside the spelling used.
            EXPECT_EQ(parse_options(static_cast<int>(argv.size()), argv.data()).error, "") << word;
        }
    // Only the help sets the fourth member, is_help. The docs path is joined by literal
    // concatenation, so BGRM_DOCS_DIR must expand to a string literal.
    expect_listed(records, {{"bgrm --help", help_text(), help_entry, true},
                            {"the manual page", read_text(BGRM_MAN_PAGE), man_entry},
                            {"docs/cli.md", read_text(BGRM_DOCS_DIR "/cli.md"), doc_entry}});
}

TEST(OptionDocs, every_serve_option_is_taken_by_the_parser_and_listed_everywhere) {
    const option_records records = serve_option_records();
    for (const option_record &record : records)
        for (const std::string &word : spellings(record)) {
            // The whole command line is passed, with the subcommand still at index 1, and no input
            // file follows the option.
            std::vector<std::string> words{"bgrm", "serve", word};
            if (record.value_hint) words.push_back(sample_value(record.value_hint));
            const std::vector<const char *> argv = argv_of(words);
            EXPECT_EQ(parse_serve_options(static_cast<int>(argv.size()), argv.data()).error, "") << word;
        }
    expect_listed(records, {{"bgrm serve --help", serve_help_text(), help_entry, true},
                            {"the manual page", read_text(BGRM_MAN_PAGE), man_entry},
                            {"docs/serve.md", read_text(BGRM_DOCS_DIR "/serve.md"), doc_entry}});
}

TEST(OptionDocs, every_query_field_is_taken_by_the_service_and_listed_everywhere) {
    const option_records records = query_field_records();
    for (const option_record &record : records) {
        // A new request for each field keeps one field's value from affecting the next.
        image_request request;
        // A field without a hint still needs a value in a query, so it is given "1".
        const std::string value = record.value_hint ? sample_value(record.value_hint) : "1";
        EXPECT_EQ(read_query_field(record.long_name, value, request), "") << record.long_name << "=" << value;
    }
    expect_listed(records, {{"bgrm serve --help", serve_help_text(), query_help_entry, true},
                            {"the manual page", read_text(BGRM_MAN_PAGE), query_man_entry},
                            {"docs/serve.md", read_text(BGRM_DOCS_DIR "/serve.md"), query_doc_entry}});
}

TEST(OptionDocs, every_variable_an_option_reads_is_in_the_manual_pages_environment) {
    const std::string page = read_text(BGRM_MAN_PAGE);
    const std::size_t environment = page.find(".SH ENVIRONMENT"), files = page.find(".SH FILES");
    // Both headings must be found before the cut: substr throws when its start is npos. The length
    // is the difference of the two positions, so ENVIRONMENT has to come before FILES; at 100 and
    // 400 the section is 300 characters.
    ASSERT_NE(environment, std::string::npos);
    ASSERT_NE(files, std::string::npos);
    const std::string section = page.substr(environment, files - environment);
    for (const option_records &records : {cli_option_records(), serve_option_records()}) {
        for (const option_record &record : records) {
            if (!record.environment) continue;
            // The newline closes the name, so a variable isn't taken as listed because a longer
            // one begins with it. Searching the section alone means a mention elsewhere in the
            // page doesn't count.
            EXPECT_NE(section.find(std::string(".B ") + record.environment + "\n"), std::string::npos)
                << record.environment;
        }
    }
}

// Both helps read in an 80-column terminal.
// bgrm models: its commands and their options, each taken by the parser (a
// usage error says the record was not) and listed everywhere.
TEST(OptionDocs, every_models_command_and_option_is_listed_everywhere) {
    const std::string man = read_text(BGRM_MAN_PAGE), docs = read_text(BGRM_DOCS_DIR "/models.md");
    const auto subcommand_doc_entry = [](const option_record &r) {
        return "| `" + option_label(r, option_syntax::subcommand) + "` |";
    };
    // Command names are written without the leading hyphens that man_entry puts before options.
    const auto subcommand_man_entry = [](const option_record &r) { return "\\fB" + roff_escaped(r.long_name) + "\\fR"; };
    const auto subcommand_help_entry = [](const option_record &r) { return "  " + option_label(r, option_syntax::subcommand); };
    for (const option_record &record : models_command_records()) {
        EXPECT_NE(models_help_text().find(subcommand_help_entry(record)), std::string::npos) << record.long_name;
        EXPECT_NE(man.find(subcommand_man_entry(record)), std::string::npos) << record.long_name;
        EXPECT_NE(docs.find(subcommand_doc_entry(record)), std::string::npos) << record.long_name;
    }
    expect_listed(models_option_records(), {{"bgrm models --help", models_help_text(), help_entry, true},
                                            {"the manual page", man, man_entry},
                                            {"docs/models.md", docs, doc_entry}});
}

TEST(OptionDocs, helps_fit_in_80_columns) {
    for (const std::string &help : {help_text(), serve_help_text(), models_help_text()}) {
        std::istringstream lines(help);
        // The size is in bytes without the newline, so 80 passes and 81 fails; a character of
        // several UTF-8 bytes counts as more than one column.
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    }
}

}  // namespace
