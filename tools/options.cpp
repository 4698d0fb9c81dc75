/*
 * Turns a command line into tool_options and holds the help and version texts. parse_options walks
 * the words once, from left to right, and looks each option up in the k_options table, whose
 * pointers to members say where a value or a flag goes, so the parser itself names no option. It
 * stops at the first mistake and describes it in the result's error. Whether a value makes sense,
 * such as the one given to -j, is not checked here: values are kept as text.
 */
#include "options.h"

namespace bgrm_cli {

namespace {

// One option: its letters, whether it takes a value, and where that goes.
struct option_def {
    char short_name;  // '\0' when there is no short form
    const char *long_name;
    std::string tool_options::*value;  // nullptr for a flag
    bool tool_options::*flag;          // nullptr for an option with a value
};

// Each row sets exactly one of the two member pointers. The parser tests only flag and takes a row
// without one to have a value, so a row with neither would make set_value write through a null
// member pointer.
const option_def k_options[] = {
    {'m', "model", &tool_options::model, nullptr},
    {'o', "output", &tool_options::output_file, nullptr},
    {'d', "output-dir", &tool_options::output_dir, nullptr},
    {'\0', "preview", &tool_options::preview_file, nullptr},
    {'j', "jobs", &tool_options::jobs, nullptr},
    {'r', "recursive", nullptr, &tool_options::recursive},
    {'q', "quiet", nullptr, &tool_options::quiet},
    {'h', "help", nullptr, &tool_options::help},
    {'V', "version", nullptr, &tool_options::version},
};

// The test for '\0' keeps rows without a short form, such as preview, from ever matching as a
// letter.
const option_def *find_short(char c) {
    for (const option_def &def : k_options)
        if (def.short_name != '\0' && def.short_name == c) return &def;
    return nullptr;
}

// Only whole names match: --out is unknown, not short for --output.
const option_def *find_long(const std::string &name) {
    for (const option_def &def : k_options)
        if (name == def.long_name) return &def;
    return nullptr;
}

// Stores a value; an empty one is refused, since no file is called "".
bool set_value(tool_options &options, const option_def &def, const std::string &shown,
               const std::string &value, std::string &error) {
    // Reached by "--output=" as well as by an empty word after the option, as a shell passes for
    // an unset quoted variable.
    if (value.empty()) {
        error = "option '" + shown + "' needs a non-empty value";
        return false;
    }
    // A repeated option overwrites the earlier value: -o a.png -o b.png leaves b.png.
    options.*def.value = value;
    return true;
}

}  // namespace

// Starts at argv[1], since argv[0] is the program's name. On an error the options read so far stay
// in the result, so a caller has to look at error before using them.
parse_result parse_options(int argc, const char *const argv[]) {
    parse_result result;
    tool_options &options = result.options;
    std::string &error = result.error;
    bool options_ended = false;

    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Inputs and options may be mixed in any order. The size test also makes an empty word an
        // input, and keeps word[1] below within the word.
        if (options_ended || word.size() < 2 || word[0] != '-') {
            options.inputs.push_back(word);  // "-" alone is a file name too
            continue;
        }
        // Only the first "--" gets here; a later one is caught by the test above and becomes an
        // input. This is how a file called -x.png can be named.
        if (word == "--") {
            options_ended = true;
            continue;
        }

        if (word[1] == '-') {
            const size_t equals = word.find('=');
            // The name lies between the two dashes and the first equals sign: in "--jobs=4" that
            // sign is at 6, so 4 characters from position 2 give "jobs".
            const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const std::string shown = "--" + name;
            const option_def *def = find_long(name);
            if (!def) {
                error = "unknown option '" + shown + "'";
                return result;
            }
            if (def->flag) {
                // Even "--quiet=" is refused, because the sign itself counts, not the text after
                // it.
                if (equals != std::string::npos) {
                    error = "option '" + shown + "' takes no value";
                    return result;
                }
                options.*def->flag = true;
                continue;
            }
            std::string value;
            if (equals != std::string::npos) {
                // Only the first equals sign separates, so "--output=a=b.png" gives the value
                // "a=b.png".
                value = word.substr(equals + 1);
            } else if (i + 1 < argc) {
                // The next word is taken as it stands, even with a leading dash: "--output -q"
                // names a file "-q" and does not set quiet. Advancing i keeps the outer loop from
                // reading that word again.
                value = argv[++i];
            } else {
                error = "option '" + shown + "' needs a value";
                return result;
            }
            if (!set_value(options, *def, shown, value, error)) return result;
            continue;
        }

        // A group of short options; one that takes a value ends the group.
        for (size_t k = 1; k < word.size(); ++k) {
            // Messages name the single letter at fault, not the whole group: "-qx" is reported as
            // "-x".
            const std::string shown = std::string("-") + word[k];
            const option_def *def = find_short(word[k]);
            if (!def) {
                error = "unknown option '" + shown + "'";
                return result;
            }
            if (def->flag) {
                // The group goes on after a flag, so "-rq" sets both recursive and quiet.
                options.*def->flag = true;
                continue;
            }
            std::string value;
            if (k + 1 < word.size()) {
                // The rest of the word is the value: "-qj4" sets quiet, then gives jobs "4". No
                // equals sign is split off here, unlike in the long form, so "-j=4" gives "=4".
                value = word.substr(k + 1);
            } else if (i + 1 < argc) {
                // Here the letter ended its group, as in "-qo out.png", so the value is the next
                // word, whatever it begins with.
                value = argv[++i];
            } else {
                error = "option '" + shown + "' needs a value";
                return result;
            }
            // After a stored value the break leaves only the loop over this group; parsing goes on
            // with the next word.
            if (!set_value(options, *def, shown, value, error)) return result;
            break;
        }
    }
    // No inputs at all, or help asked for together with other options, is not an error here; the
    // caller decides what to do.
    return result;
}

// The text is written by hand, apart from k_options, so a new or renamed option has to be changed
// in both places.
std::string help_text() {
    return
        "Usage: bgrm [OPTIONS] INPUT...\n"
        "Removes the background of images and writes each result as an RGBA PNG\n"
        "whose alpha channel is the foreground mask.\n"
        "\n"
        "Each INPUT is an image file or a directory. A file named on the command\n"
        "line is processed whatever its extension; in a directory, the files ending\n"
        "in .png .jpg .jpeg .bmp .gif .psd .pic .pgm .ppm .pnm .hdr .tga (in any\n"
        "case) are processed, except earlier results (*.out.png).\n"
        "\n"
        "Options:\n"
        "  -m, --model MODEL      the ONNX model to use (default: see below)\n"
        "  -o, --output FILE      write the result of a single input image to FILE\n"
        "  -d, --output-dir DIR   write each result to DIR/NAME.png; DIR is created\n"
        "                         if missing, and skipped when a scan meets it\n"
        "  -r, --recursive        also descend into subdirectories of directory inputs\n"
        "      --preview FILE     with a single input image, also write FILE: a PNG of\n"
        "                         the result over a grey checkerboard, for viewing\n"
        "  -j, --jobs N|auto      run N images at once, each in a worker process of\n"
        "                         its own (default auto: see the README)\n"
        "  -q, --quiet            hide the library's \"[bgrm] \" progress lines\n"
        "  -h, --help             show this help and exit\n"
        "  -V, --version          show the versions and exit\n"
        "\n"
        "Output names: NAME is the input's file name without its extension. Without\n"
        "-o or -d the result goes beside its input as NAME.out.png. When a name is\n"
        "already taken, by one of the inputs or by an earlier result of the same run,\n"
        "-1, -2, ... is appended to NAME, in input order: a.png and a.jpg give\n"
        "a.out.png and a-1.out.png (with -d: a.png and a-1.png). A file named twice\n"
        "is processed once.\n"
        "\n"
        "Default model, the first of these that exists:\n"
        "  $BGRM_MODEL\n"
        "  ${XDG_CACHE_HOME:-$HOME/.cache}/tavrimel-bgrm/models/isnet-320.onnx\n"
        "  <directory of bgrm>/../share/tavrimel-bgrm/isnet-320.onnx\n"
        "Prepare it with scripts/prepare_model.sh.\n"
        "\n"
        "Progress goes to standard error: a progress bar when it is a terminal and\n"
        "there are several images, otherwise one line per image; then a summary.\n"
        "\n"
        "Examples:\n"
        "  bgrm photo.jpg                    writes photo.out.png\n"
        "  bgrm -o cutout.png photo.jpg      writes cutout.png\n"
        "  bgrm -r -d results/ holiday/      every image under holiday/ into results/\n"
        "  bgrm -m my-model.onnx *.png       with another model\n"
        "  bgrm --preview check.png photo.jpg\n"
        "\n"
        "Exit status:\n"
        "  0  every image was processed\n"
        "  1  some images (or directories) failed; the others were processed\n"
        "  2  bad usage\n"
        "  3  could not start: no model found, the model did not load, or no input\n"
        "     images were found\n";
}

std::string version_text() {
    // The leading std::string makes each + a string concatenation; two bare literals cannot be
    // added.
    return std::string("bgrm ") + BGRM_TOOL_VERSION + "\n" +
           "library: " + BGRM_LIBRARY_NAME + " " + BGRM_TOOL_VERSION + "\n" +
           "runtime: ONNX Runtime " + BGRM_ONNXRUNTIME_VERSION + "\n";
}

}  // namespace bgrm_cli
