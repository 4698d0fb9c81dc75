// SPDX-License-Identifier: MIT
// An option as every text that lists it shows it: --help, the manual page and
// the docs' option tables are all made from the same records, so they cannot
// drift from each other or from the parsers that read the records too.
#ifndef BGRM_TOOLS_OPTION_RECORD_H
#define BGRM_TOOLS_OPTION_RECORD_H

#include <string>
#include <vector>

namespace bgrm_tool {

struct option_record {
    char short_name;          // '\0' when there is none
    const char *long_name;    // without dashes: "output-dir"; a query field's name: "jpeg-quality"
    const char *value_hint;   // "FILE", "N|auto"; nullptr for a flag
    const char *help;         // what it does for the user, in a sentence or two
    const char *environment;  // the variable that stands in for it when it is not given; nullptr for none
    const char *detail;       // where the docs say more ("#edges", "models.md"), for their tables; nullptr for none
};

using option_records = std::vector<option_record>;

// How the options are spelt: "-m, --model MODEL" on a command line,
// "background=COLOR" in a query string, "models pull NAME..." for a
// subcommand (its long name is the command's words).
enum class option_syntax { command_line, query, subcommand };

// "-m, --model MODEL", "--mask", "background=COLOR", "mask=1", "models pull NAME...".
std::string option_label(const option_record &record, option_syntax syntax);

// The lines of a --help listing: each label indented, its help wrapped to
// 80 columns beside it (or under it, when the label is long).
std::string help_listing(const option_records &records, option_syntax syntax);

// The manual page's entries (.TP paragraphs), escaped for roff.
std::string man_listing(const option_records &records, option_syntax syntax);

// A Markdown table of option and what it does, each row linking to its
// detail, relative to the page the table is on.
std::string markdown_listing(const option_records &records, option_syntax syntax);

// Text for roff: backslashes, hyphens and a leading dot or quote escaped.
std::string roff_escaped(const std::string &text);

}  // namespace bgrm_tool

#endif
