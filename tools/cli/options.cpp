// SPDX-License-Identifier: MIT
#include "options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "image_writers.h"
#include "model_catalog.h"
#include "request_options.h"

namespace bgrm_tool {

namespace {

// One option: its record (names, value hint, help, environment) and where
// its value goes. Adding an option is adding a row: the parser, --help, the
// manual page and docs/cli.md all read this table.
struct option_def {
    // A short name of '\0' means that the option has a long form only. The record also names an
    // environment variable for some options, but parse_options fills its result from argv alone
    // and does not consult it.
    option_record record;
    // Values are stored as the text that was typed, numbers included. job_settings_from turns
    // those that shape a result into settings later, so a new option with a number needs its
    // conversion there as well as its row here.
    std::string tool_options::*value;  // nullptr for a flag
    // Each row sets one of the two pointers. The parser tests flag first and takes a row without
    // one to have a value, so a row with both left nullptr would make set_value write through a
    // null member pointer.
    bool tool_options::*flag;          // nullptr for an option with a value
};

// The rows appear in the help in this order. Names must be unique, because both searches return
// the first match and a second row of the same name would never be reached. The defaults told in
// the texts (90, 268435456, isnet) are plain words that nothing here ties to the code, so changing
// a default means changing its row too.
const option_def k_options[] = {
    {{'m', "model", "MODEL",
      "the model: a name (bgrm models list), hf:ORG/NAME[/FILE][@REVISION] for a file on the model hub, or an "
      "ONNX file (default: isnet); a hub model is fetched and prepared on first use",
      "BGRM_MODEL", "models.md#model-references"},
     &tool_options::model, nullptr},
    {{'\0', "models", "DIR",
      "a folder searched first for models by name: DIR/NAME.onnx (with its recipe in NAME.onnx.recipe.json), or "
      "a copy of the model hub's cache",
      "BGRM_MODELS", "models.md#a-folder-of-models"},
     &tool_options::models_dir, nullptr},
    {{'o', "output", "FILE", "write the result of a single input image to FILE; its directory is created if missing",
      nullptr, nullptr},
     &tool_options::output_file, nullptr},
    {{'d', "output-dir", "DIR",
      "write each result to DIR/NAME.png; DIR is created if missing, and skipped when a scan meets it", nullptr, "#batch-behaviour"},
     &tool_options::output_dir, nullptr},
    {{'r', "recursive", nullptr,
      "also descend into subdirectories of directory inputs; with -d their tree is repeated under DIR", nullptr, "#batch-behaviour"},
     nullptr, &tool_options::recursive},
    {{'\0', "mask", nullptr, "write the mask alone, as an 8-bit grey PNG", nullptr, nullptr}, nullptr, &tool_options::mask},
    {{'\0', "background", "COLOR",
      "write the cut-out laid over COLOR (a name such as white or black, #rrggbb or rrggbb) instead of a "
      "transparent one",
      nullptr, nullptr},
     &tool_options::background, nullptr},
    {{'\0', "jpeg-quality", "N", "quality of JPEG results, 1 to 100 (default 90)", nullptr, nullptr},
     &tool_options::jpeg_quality, nullptr},
    {{'\0', "refine", nullptr,
      "solve the edge again at full resolution, from the photo's colours where they tell the subject from what "
      "lies behind it (fur against a plain or blurred background) and close to the model's mask where they cannot "
      "(busy backgrounds), then give edge pixels their foreground colour; sure regions keep their alpha",
      nullptr, "#edges"},
     nullptr, &tool_options::refine},
    {{'\0', "decontaminate", nullptr,
      "keep the model's mask, but give partly transparent pixels their foreground colour, so no old background "
      "shows as a fringe; cheap",
      nullptr, "#edges"},
     nullptr, &tool_options::decontaminate},
    {{'\0', "clear-transparent", nullptr,
      "make the fully transparent pixels of a PNG cut-out black instead of keeping the photo's colours there: "
      "files several times smaller, for the web; leave it off when the cut-out is to be matted again",
      nullptr, "#smaller-files-for-the-web---clear-transparent"},
     nullptr, &tool_options::clear_transparent},
    {{'\0', "no-orient", nullptr,
      "keep images as stored: do not turn them by their EXIF (JPEG), TIFF or HEIF orientation", nullptr, "#orientation"},
     nullptr, &tool_options::no_orient},
    {{'\0', "max-pixels", "N",
      "refuse images of more than N pixels, judged from their header (default 268435456, 2^28)", nullptr, nullptr},
     &tool_options::max_pixels, nullptr},
    {{'\0', "skip-existing", nullptr,
      "leave images whose result is already there and complete, made from the same input, unchanged, with the same "
      "model and options (as DIR/.bgrm-manifest records), so an interrupted batch can be resumed",
      nullptr, "#batch-behaviour"},
     nullptr, &tool_options::skip_existing},
    {{'\0', "allow-truncated", nullptr,
      "process a file that ends before its image does as its decoder reads it (missing rows grey or black) instead "
      "of failing it as a truncated file",
      nullptr, "#batch-behaviour"},
     nullptr, &tool_options::allow_truncated},
    {{'\0', "preview", "FILE",
      "with a single input image, also write FILE: a PNG of the result over a grey checkerboard, for viewing",
      nullptr, nullptr},
     &tool_options::preview_file, nullptr},
    {{'j', "jobs", "N|auto",
      "run N images at once, each in a worker process of its own (default auto: by the images' sizes and the "
      "machine's CPUs and memory, as man bgrm tells)",
      nullptr, "#many-images-at-once--j"},
     &tool_options::jobs, nullptr},
    {{'q', "quiet", nullptr, "hide the library's \"[bgrm] \" progress lines", nullptr, nullptr}, nullptr,
     &tool_options::quiet},
    {{'v', "verbose", nullptr, "show them on a terminal too", nullptr, nullptr}, nullptr, &tool_options::verbose},
    {{'h', "help", nullptr, "show this help and exit", nullptr, nullptr}, nullptr, &tool_options::help},
    {{'V', "version", nullptr, "show the versions and exit", nullptr, nullptr}, nullptr, &tool_options::version},
    {{'\0', "list-models", nullptr,
      "show the models known by name as bgrm models list does (the file each resolves to, where it came from, its "
      "licence, verified or not, its size), and exit",
      nullptr, "models.md"},
     nullptr, &tool_options::list_models},
};

const option_def *find_short(char c) {
    for (const option_def &def : k_options)
        if (def.record.short_name != '\0' && def.record.short_name == c) return &def;
    return nullptr;
}

const option_def *find_long(const std::string &name) {
    for (const option_def &def : k_options)
        if (name == def.record.long_name) return &def;
    return nullptr;
}

// Stores a value; an empty one is refused, since no file is called "".
bool set_value(tool_options &options, const option_def &def, const std::string &shown,
               const std::string &value, std::string &error) {
    if (value.empty()) {
        error = "option '" + shown + "' needs a non-empty value";
        return false;
    }
    // A repeated option simply overwrites, so the last one on the command line wins. Because empty
    // values are refused above, an empty member whose default is empty tells later code that the
    // option was not given.
    options.*def.value = value;
    return true;
}

// A whole decimal number from 1 to max.
bool parse_count(const std::string &text, unsigned long long max, unsigned long long &value) {
    // strtoull itself would skip leading spaces and accept a sign, turning -1 into the largest
    // 64-bit number, so the first character must be a digit. The cast is needed because isdigit is
    // undefined for negative char values, which bytes above 127 can be.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number look bad.
    errno = 0;
    char *end = nullptr;
    value = std::strtoull(text.c_str(), &end, 10);
    // All the text must be used up: 10px stops at the p and is refused. A number too large for the
    // type sets errno, and 0 fails the lower bound.
    return errno == 0 && *end == '\0' && value >= 1 && value <= max;
}

}  // namespace

// The second step after parse_options: turns the option texts into the settings an image is
// processed with, and checks them on the way. The first problem found ends it with error filled,
// and settings are then incomplete and not to be used.
job_settings_result job_settings_from(const tool_options &options) {
    job_settings_result result;
    // A reference into result, so whatever is written to settings below is already in what the
    // function returns.
    image_job_settings &settings = result.settings;
    // The option is worded as a refusal and the setting as a permission, hence the negation:
    // without --no-orient images are turned.
    settings.orient = !options.no_orient;
    image_request request;
    request.allow_truncated = options.allow_truncated;
    request.mask = options.mask;
    request.background = options.background;
    request.jpeg_quality = options.jpeg_quality;
    // The format follows from the -o name alone. It has to be known here because the JPEG options
    // are judged together with it in the same request.
    request.jpeg = names_jpeg(options.output_file);
    request.refine = options.refine;
    request.decontaminate = options.decontaminate;
    request.clear_transparent = options.clear_transparent;
    // Judges the options gathered above together and fills settings from them. It comes before
    // --max-pixels, so with mistakes in both, the user is told of this one first.
    result.error = apply_image_request(request, option_spelling::command_line, settings);
    if (!result.error.empty()) return result;
    unsigned long long value = 0;
    // When the option is absent, max_pixels keeps the value that image_job_settings starts with.
    if (!options.max_pixels.empty()) {
        // The bound ~0ULL is the largest value of the type, so it rules nothing out: zero, signs,
        // trailing text and overflow are what is refused here.
        if (!parse_count(options.max_pixels, ~0ULL, value)) {
            result.error = "--max-pixels takes a whole number of pixels, not '" + options.max_pixels + "'";
            return result;
        }
        settings.max_pixels = value;
    }
    return result;
}

// Walks the arguments once, from 1 since argv[0] is the program. It stops at the first mistake
// with error set; options then hold whatever was read before it. Help and version are plain flags
// here and do not end the parsing, so a wrong option after -h is still an error.
parse_result parse_options(int argc, const char *const argv[]) {
    parse_result result;
    tool_options &options = result.options;
    std::string &error = result.error;
    bool options_ended = false;

    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Inputs and options may be mixed in any order, and inputs keep the order they were given
        // in. After "--" everything is an input, which is how a file whose name starts with a dash
        // can be named.
        if (options_ended || word.size() < 2 || word[0] != '-') {
            options.inputs.push_back(word);  // "-" alone is a file name too
            continue;
        }
        // Has to come before the test for long options, which would otherwise look up an empty
        // name and report an unknown option.
        if (word == "--") {
            options_ended = true;
            continue;
        }

        if (word[1] == '-') {
            const size_t equals = word.find('=');
            // For --output=a=b.png the first equals sign is at 8, so the name is the six
            // characters from position 2, output, and the value starts at 9 as a=b.png.
            const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            // Leaves the value out, so that messages name just the option.
            const std::string shown = "--" + name;
            const option_def *def = find_long(name);
            if (!def) {
                error = "unknown option '" + shown + "'";
                return result;
            }
            if (def->flag) {
                // Refused rather than ignored, since --mask=no would otherwise switch the mask on.
                if (equals != std::string::npos) {
                    error = "option '" + shown + "' takes no value";
                    return result;
                }
                options.*def->flag = true;
                continue;
            }
            std::string value;
            if (equals != std::string::npos) {
                value = word.substr(equals + 1);
            } else if (i + 1 < argc) {
                // Takes the next word unseen, even "--" or one that looks like an option, so
                // -x.png can follow --output. The increment keeps it from being read a second time
                // as an input.
                value = argv[++i];
            } else {
                error = "option '" + shown + "' needs a value";
                return result;
            }
            // The value can still be empty here, from --output= or from an empty quoted word;
            // set_value then fills error.
            if (!set_value(options, *def, shown, value, error)) return result;
            continue;
        }

        // A group of short options; one that takes a value ends the group.
        for (size_t k = 1; k < word.size(); ++k) {
            // Traced for -rqd out: r and q set their flags, d needs a value, and as nothing
            // follows it in the word, out is taken. In -dout the value is the rest of the word.
            // The message names the single letter, not the whole group.
            const std::string shown = std::string("-") + word[k];
            const option_def *def = find_short(word[k]);
            if (!def) {
                error = "unknown option '" + shown + "'";
                return result;
            }
            if (def->flag) {
                options.*def->flag = true;
                continue;
            }
            std::string value;
            if (k + 1 < word.size()) {
                // Everything after the letter is the value, an equals sign included: -o=a.png
                // names the file =a.png. The equals form belongs to long options.
                value = word.substr(k + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                error = "option '" + shown + "' needs a value";
                return result;
            }
            if (!set_value(options, *def, shown, value, error)) return result;
            // Leaves the loop over the letters, because what followed this one was its value and
            // must not be read as further options.
            break;
        }
    }
    // An empty error means that every word was understood, not that the options make sense
    // together or that there is any input; neither is looked at here.
    return result;
}

// Copies the records without the member pointers, so that the help and other readers of the table
// need not know how values are stored.
option_records cli_option_records() {
    option_records records;
    for (const option_def &def : k_options) records.push_back(def.record);
    return records;
}

std::string help_text() {
    // The option list comes from the table and the default model from its constant, but the prose
    // around them is written by hand. A change to the extensions a scan picks up, the naming of
    // results or the exit statuses has to be made here as well. Adjacent literals are joined by
    // the compiler, so a line without its \n would run into the next.
    return std::string(
        "Usage: bgrm [OPTIONS] INPUT...\n"
        "       bgrm serve [OPTIONS]   (an HTTP service; see bgrm serve --help)\n"
        "       bgrm models COMMAND    (fetch, list and adapt models: bgrm models --help)\n"
        "Removes the background of images and writes each result as an RGBA PNG\n"
        "whose alpha channel is the foreground mask (or, with the options below, the\n"
        "mask alone or the cut-out over a colour, as PNG or JPEG).\n"
        "\n"
        "Each INPUT is an image file or a directory. A file named on the command\n"
        "line is processed whatever its extension; in a directory, the files ending\n"
        "in .png .jpg .jpeg .bmp .gif .psd .pic .pgm .ppm .pnm .hdr .tga .webp .tif\n"
        ".tiff .heic .heif .hif .avif (in any case) are processed, except earlier\n"
        "results (*.out.png). Formats are recognised by content: the library reads\n"
        "JPEG, PNG, BMP, GIF, PSD, PIC, binary PGM/PPM, HDR and TGA itself; bgrm\n"
        "converts WebP, TIFF and HEIF (HEIC, AVIF) to a lossless temporary copy.\n"
        "\n"
        "Options:\n" +
        help_listing(cli_option_records(), option_syntax::command_line) +
        "\n"
        "Orientation: a photo whose EXIF Orientation says it is turned (phones do\n"
        "this) is turned upright before the model sees it, and the result has the\n"
        "upright size.\n"
        "\n"
        "Output names: NAME is the input's file name without its extension. Without\n"
        "-o or -d the result goes beside its input as NAME.out.png. When a name is\n"
        "already taken, by one of the inputs, by an earlier result of the same run\n"
        "or by another input's result in an earlier run, the input's extension is\n"
        "added to NAME, in input order: a.jpg and a.png give a.out.png and\n"
        "a-png.out.png (with -d: a.png and a-png.png); -1, -2, ... follow if that is\n"
        "taken too. A name once given to an input keeps going to it as long as its\n"
        "result is there (the .bgrm-manifest beside the results says which input\n"
        "made each). A file named twice is processed once. An -o FILE that is the\n"
        "input (through a link too) is refused. With -o, a name ending in .jpg or\n"
        ".jpeg gives a JPEG; JPEG has no transparency, so the cut-out is laid over\n"
        "white unless --background says otherwise. Every other name gives a PNG.\n"
        "\n"
        "Before any image is processed, every output directory is created and a\n"
        "file is written and removed in it; if that fails, bgrm stops with status 3.\n"
        "Each image is checked before the library sees it, and a failure gives a\n"
        "reason: no such file, permission denied, not an image (text), unsupported\n"
        "format: NAME, image is W x H, larger than the limit (--max-pixels),\n"
        "truncated file (see --allow-truncated), or the decoder's or the library's\n"
        "message. A failing image does not stop the others. File names are printed\n"
        "with control characters as \\xHH.\n"
        "\n"
        "Models: -m NAME takes a model of the catalogue (bgrm models list shows\n"
        "them), looked for first as NAME.onnx in the --models folder; -m\n"
        "hf:ORG/NAME/FILE any ONNX file on the model hub; anything else is a path.\n"
        "A model from the hub is fetched on first use into the hub's cache, adapted\n"
        "by its recipe, self-checked and kept prepared; bgrm models pull fetches\n"
        "ahead. Without -m: $BGRM_MODEL (a reference too), else ") + k_default_model_name + ".\n"
        "\n"
        "Progress goes to standard error. On a terminal, with several images, a\n"
        "progress bar is the only thing that moves (the library's lines only with\n"
        "-v); otherwise one line per image, after the library's lines (none with\n"
        "-q; a failed image's own lines are shown with its failure). At the end,\n"
        "the failures again, then a summary: how many images were done, failed and\n"
        "skipped, the wall time, images per second over it, and the mean of the\n"
        "successful images' own times.\n"
        "\n"
        "Ctrl-C or SIGTERM: the image in progress is finished, then bgrm removes\n"
        "its temporary files, says \"interrupted after K of N\" and exits with\n"
        "128 + the signal (130 for Ctrl-C). A second one stops at once; the result\n"
        "being written by the library may then leave a hidden .NAME.XXXXXX file.\n"
        "\n"
        "Examples:\n"
        "  bgrm photo.jpg                    writes photo.out.png\n"
        "  bgrm -o cutout.png photo.heic     writes cutout.png\n"
        "  bgrm -r -d results/ holiday/      every image under holiday/ into results/\n"
        "  bgrm --skip-existing -r -d results/ holiday/   resumes that batch\n"
        "  bgrm --mask -o mask.png photo.jpg\n"
        "  bgrm --background '#336699' -o card.jpg photo.webp\n"
        "  bgrm -m my-model.onnx *.png       with another model\n"
        "  bgrm -m birefnet-lite photo.jpg   a model from the model hub\n"
        "  bgrm --preview check.png photo.jpg\n"
        "  bgrm -j 4 -d results/ holiday/    four images at once\n"
        "\n"
        "Exit status:\n"
        "  0  every image was processed (or skipped)\n"
        "  1  some images (or directories) failed; the others were processed\n"
        "  2  bad usage\n"
        "  3  could not start: no model found, fetched or accepted, the model did\n"
        "     not load, no input images were found, or an output directory cannot\n"
        "     be made or written\n"
        "  130, 143  stopped by Ctrl-C (SIGINT) or SIGTERM\n";
}

std::string version_text() {
    // Starting from a std::string makes each + an append; two literals could not be added. The
    // tool and the library are shown with the same version macro, so they cannot differ here.
    return std::string("bgrm ") + BGRM_TOOL_VERSION + "\n" +
           "library: " + BGRM_LIBRARY_NAME + " " + BGRM_TOOL_VERSION + "\n" +
           "runtime: ONNX Runtime " + BGRM_ONNXRUNTIME_VERSION + "\n";
}

}  // namespace bgrm_tool
