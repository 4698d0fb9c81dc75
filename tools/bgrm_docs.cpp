// SPDX-License-Identifier: MIT
// Writes the texts that list bgrm's options from the records its parsers
// read: the manual page (from tools/bgrm.1.in, at build time) and the option
// tables of docs/cli.md, docs/serve.md and docs/models.md (checked by a
// test, rewritten on request), so that none of them can drift from the code.
//
//   bgrm_docs man TEMPLATE OUTPUT VERSION DATADIR DOCDIR
//   bgrm_docs check FILE...    exit 1 if a generated table is not as the records make it
//   bgrm_docs write FILE...    rewrite the generated tables
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model_catalog.h"
#include "models_command.h"
#include "option_record.h"
#include "options.h"
#include "request_options.h"
#include "serve_options.h"

using namespace bgrm_tool;

namespace {

// A table of the docs between "<!-- bgrm_docs: KEY -->" and "<!-- bgrm_docs: end -->".
struct generated_table {
    const char *key;
    option_records records;
    option_syntax syntax;
};

std::vector<generated_table> generated_tables() {
    return {{"cli options", cli_option_records(), option_syntax::command_line},
            {"serve options", serve_option_records(), option_syntax::command_line},
            {"query fields", query_field_records(), option_syntax::query},
            {"models commands", models_command_records(), option_syntax::subcommand},
            {"models options", models_option_records(), option_syntax::command_line}};
}

const char k_end_marker[] = "<!-- bgrm_docs: end -->";

bool read_text(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

bool write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The page with each generated table as the records make it now.
std::string regenerated(std::string page) {
    for (const generated_table &table : generated_tables()) {
        const std::string begin = std::string("<!-- bgrm_docs: ") + table.key + " -->\n";
        for (std::size_t at = page.find(begin); at != std::string::npos; at = page.find(begin, at + 1)) {
            const std::size_t body = at + begin.size();
            const std::size_t end = page.find(k_end_marker, body);
            if (end == std::string::npos) break;
            page.replace(body, end - body, markdown_listing(table.records, table.syntax));
        }
    }
    return page;
}

int make_man_page(const std::string &template_path, const std::string &output, const std::string &version,
                  const std::string &datadir, const std::string &docdir) {
    std::string page;
    if (!read_text(template_path, page)) {
        std::fprintf(stderr, "bgrm_docs: cannot read %s\n", template_path.c_str());
        return 1;
    }
    const std::string names = known_model_names();
    replace_all(page, "@CLI_OPTIONS@\n", man_listing(cli_option_records(), option_syntax::command_line));
    replace_all(page, "@SERVE_OPTIONS@\n", man_listing(serve_option_records(), option_syntax::command_line));
    replace_all(page, "@QUERY_FIELDS@\n", man_listing(query_field_records(), option_syntax::query));
    replace_all(page, "@MODELS_COMMANDS@\n", man_listing(models_command_records(), option_syntax::subcommand));
    replace_all(page, "@MODELS_OPTIONS@\n", man_listing(models_option_records(), option_syntax::command_line));
    replace_all(page, "@MODEL_NAMES@", roff_escaped(names));
    replace_all(page, "@VERSION@", version);
    replace_all(page, "@DATADIR@", roff_escaped(datadir));
    replace_all(page, "@DOCDIR@", roff_escaped(docdir));
    if (!write_text(output, page)) {
        std::fprintf(stderr, "bgrm_docs: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}

int check_or_write(bool write, int count, char **files) {
    int status = 0;
    for (int i = 0; i < count; ++i) {
        std::string page;
        if (!read_text(files[i], page)) {
            std::fprintf(stderr, "bgrm_docs: cannot read %s\n", files[i]);
            return 1;
        }
        const std::string now = regenerated(page);
        if (now == page) continue;
        if (write) {
            if (!write_text(files[i], now)) return 1;
            std::printf("bgrm_docs: rewrote the tables of %s\n", files[i]);
        } else {
            std::fprintf(stderr, "bgrm_docs: the option tables of %s differ from the code; "
                                 "run the bgrm_docs_update target\n", files[i]);
            status = 1;
        }
    }
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "man" && argc == 7) return make_man_page(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if ((mode == "check" || mode == "write") && argc > 2) return check_or_write(mode == "write", argc - 2, argv + 2);
    std::fprintf(stderr,
                 "usage: bgrm_docs man TEMPLATE OUTPUT VERSION DATADIR DOCDIR\n"
                 "       bgrm_docs check|write FILE...\n");
    return 2;
}
