// SPDX-License-Identifier: MIT
/*
 * tavrimel-bgrm image jobs: everything the bgrm tool does to one image, as a
 * library (libtavrimel-bgrm-job) over the core library (bgrm.h).
 *
 * One job: an input file or encoded bytes, decoded by content (the core
 * library's formats, and WebP, TIFF and HEIF), turned upright by its EXIF
 * (or TIFF, HEIF) orientation, run through the model, its edge optionally
 * refined or decontaminated, and written as the output asked for (the cut-out PNG, the mask, the cut-out over a colour, or
 * a JPEG of one of those) to a file or to bytes; then a status and a reason.
 *
 * Calling order: bgrm_job_open once, bgrm_job_run (and bgrm_job_check) any
 * number of times, then bgrm_job_close; after that the cycle may begin again.
 * Threading: like the core library, one process-wide session; calls are
 * serialised by the host. The core library's "[bgrm] " lines are kept from
 * standard error during the calls (descriptor 2 points elsewhere meanwhile)
 * and handed, line by line, to the log function, if one is given.
 * No function throws, and none keeps a pointer it was given.
 */
#ifndef BGRM_JOB_H
#define BGRM_JOB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Why a call failed. The numbers are stable; new ones are added at the end. */
typedef enum bgrm_job_status {
    BGRM_JOB_OK = 0,
    BGRM_JOB_NOT_FOUND = 1,          /* no such input file */
    BGRM_JOB_IS_DIRECTORY = 2,       /* the input is a directory */
    BGRM_JOB_PERMISSION = 3,         /* the input cannot be opened */
    BGRM_JOB_NOT_AN_IMAGE = 4,       /* empty, text, not a regular file */
    BGRM_JOB_UNSUPPORTED_FORMAT = 5, /* an image format nothing here reads */
    BGRM_JOB_TOO_LARGE = 6,          /* more pixels than options.max_pixels */
    BGRM_JOB_TRUNCATED = 7,          /* the file ends early (see allow_truncated) */
    BGRM_JOB_DECODE = 8,             /* a decoder refused the file */
    BGRM_JOB_WRITE = 9,              /* the output could not be written */
    BGRM_JOB_MODEL = 10,             /* the model is unknown, missing or does not load */
    BGRM_JOB_LIBRARY = 11,           /* the core library failed otherwise */
    BGRM_JOB_RESOURCES = 12,         /* no memory, or no room for temporary files */
    BGRM_JOB_INTERRUPTED = 13,       /* a stop was asked for before the image was done */
    BGRM_JOB_INVALID = 14,           /* a bad argument or option, or no session open */
    BGRM_JOB_BUSY = 15,              /* a session is open already */
    BGRM_JOB_OUTPUT_IS_INPUT = 16    /* the output is the input file (by name or any link): it is never overwritten */
} bgrm_job_status;

typedef enum bgrm_job_output_kind {
    BGRM_JOB_CUTOUT = 0,     /* the core library's RGBA cut-out */
    BGRM_JOB_MASK = 1,       /* the alpha alone, one grey channel */
    BGRM_JOB_BACKGROUND = 2  /* the cut-out laid over options.background */
} bgrm_job_output_kind;

typedef enum bgrm_job_encoding {
    BGRM_JOB_BY_NAME = 0, /* JPEG for an output path ending .jpg/.jpeg (any case), else PNG */
    BGRM_JOB_PNG = 1,
    BGRM_JOB_JPEG = 2     /* a cut-out as JPEG is laid over options.background */
} bgrm_job_encoding;

/* Receives one line (no newline) of the core library's output. */
typedef void (*bgrm_job_log_fn)(void *user, const char *line);

/* The options of one job. Fill with bgrm_job_default_options, then change
 * what differs: fields are only ever added at the end. */
typedef struct bgrm_job_options {
    int output_kind;           /* a bgrm_job_output_kind */
    int encoding;              /* a bgrm_job_encoding */
    uint8_t background[3];     /* red, green, blue; default white */
    int orient;                /* nonzero: turn upright by the image's orientation; default 1 */
    int jpeg_quality;          /* 1 to 100; default 90 */
    uint64_t max_pixels;       /* larger images are refused from their header; default 2^28 */
    int allow_truncated;       /* nonzero: a file that ends early is processed as far as it goes */
    int refine;                /* nonzero: solve alpha again along the mask's edge, then decontaminate */
    int decontaminate;         /* nonzero: keep the alpha, give edge pixels their foreground colour */
    bgrm_job_log_fn log;       /* NULL (default): the core library's lines are dropped */
    void *log_user;            /* passed to log */
    int clear_transparent;     /* nonzero: a cut-out's fully transparent pixels black (a smaller PNG) */
} bgrm_job_options;

/* The outcome of a call. Each call fills it anew, so release an earlier
 * result (bgrm_job_result_release) before passing it again. */
typedef struct bgrm_job_result {
    int status;          /* a bgrm_job_status */
    char *reason;        /* what a person reads; NULL on success */
    uint8_t *data;       /* the output's bytes, when bytes were asked for; else NULL */
    size_t size;         /* of data */
} bgrm_job_result;

/* Decoded pixels, as a host holds them in memory: 8-bit samples, channels
 * interleaved, rows packed, top row first. */
typedef struct bgrm_job_image {
    const uint8_t *pixels;
    uint32_t width;
    uint32_t height;
    uint32_t channels; /* 1 grey, 3 RGB or 4 RGBA (the alpha is not looked at) */
} bgrm_job_image;

/* How far the download of a model's file is, while a model is fetched. */
typedef struct bgrm_job_fetch_progress {
    const char *name;      /* what is fetched: "ORG/NAME/PATH" */
    uint64_t done;         /* bytes in hand, a resumed part included */
    uint64_t total;        /* the file's size */
    double seconds;        /* since this transfer began */
    int finished;          /* nonzero in the last report of a file: complete and checked */
    const char *bar;       /* the bar bgrm redraws on a terminal for this report, within
                              model_options.columns - 1 (no newline, no carriage return) */
    const char *done_line; /* when finished, the line bgrm prints where there is no
                              terminal ("NAME: 23.0 MB in 4.9 s (4.7 MB/s)"); else NULL */
} bgrm_job_fetch_progress;

/* Receives a report a few times a second while a file downloads; returning 0
 * stops the download (what came is kept, and the next fetch goes on from it). */
typedef int (*bgrm_job_progress_fn)(void *user, const bgrm_job_fetch_progress *progress);

/* Where a model reference is looked for and how its resolution reports.
 * Fill with bgrm_job_default_model_options: fields are only ever added at the end. */
typedef struct bgrm_job_model_options {
    const char *models_dir;        /* a folder searched first for models by name; NULL: $BGRM_MODELS */
    const char *data_dir;          /* a share directory of the host's own installation, searched for
                                      tavrimel-bgrm/models/NAME.onnx (Python: sys.prefix/share); or NULL */
    bgrm_job_log_fn notes;         /* what resolving does: a fetch begins, a licence to read, an adaptation
                                      and its self-check; NULL: dropped */
    void *notes_user;
    bgrm_job_log_fn log;           /* the core library's lines while a session opens; NULL: dropped */
    void *log_user;
    bgrm_job_progress_fn progress; /* a download's progress; NULL: none */
    void *progress_user;
    int columns;                   /* the terminal's width for progress->bar; 0: 80 */
} bgrm_job_model_options;

/* The defaults above. */
void bgrm_job_default_options(bgrm_job_options *options);
void bgrm_job_default_model_options(bgrm_job_model_options *options);

/* Loads a model given by reference: a name of the catalogue (bgrm_job_model_names;
 * found in the models folder first, as a package's prepared file, or fetched
 * from the model hub), "hf:ORG/NAME[/FILE][@REVISION]" for a file on the
 * model hub, or the path of an .onnx file; NULL or "" for $BGRM_MODEL (a
 * reference too), else the default model. A model from the hub is fetched on
 * first use into the hub's cache, adapted by its recipe, self-checked and
 * kept prepared (see docs/models.md). log and log_user receive the core
 * library's lines, as in bgrm_job_options (may be NULL). Returns the status, also stored in
 * *result: BGRM_JOB_MODEL with the reason when the model cannot be had. */
int bgrm_job_open(const char *model, bgrm_job_log_fn log, void *log_user, bgrm_job_result *result);

/* The same with the options above (NULL for the defaults). */
int bgrm_job_open_model(const char *model, const bgrm_job_model_options *options, bgrm_job_result *result);

/* Resolves a model reference as bgrm_job_open_model does, without opening a
 * session: on success result->data holds the path of the file a session
 * loads, NUL-terminated (result->size leaves the NUL out). A model prepared
 * outside the cache (it cannot be written) stays in its private directory
 * until the process ends. Needs no session. Returns the status. */
int bgrm_job_find_model(const char *model, const bgrm_job_model_options *options, bgrm_job_result *result);

/* The models known now, without fetching anything: on success result->data
 * holds a JSON array, NUL-terminated, one object per model with the keys
 * "name" (what a reference takes), "what", "source", "licence", "verified"
 * (true or false), "default" (true for the one loaded without a reference),
 * "notice", "state" ("ready", "not_prepared", "missing" or "refused"),
 * "path" (the file to load, or null), "origin", "size" (bytes of that
 * file, or null) and "reason" (why it is not ready, or null). Needs no
 * session. Returns the status. */
int bgrm_job_list_models(const bgrm_job_model_options *options, bgrm_job_result *result);

/* Releases the session. Safe to call at any time, also twice. */
void bgrm_job_close(void);

/* One job. The input is the file input_path, or, when input_path is NULL,
 * the size bytes at input_data (any format the job reads). The output goes
 * to the file output_path, replaced only once complete, or, when output_path
 * is NULL, into result->data; an output_path that is the input file (the
 * same name, a symbolic or a hard link) is refused. Temporary files are gone
 * when it returns. Returns the status, also stored in *result. */
int bgrm_job_run(const char *input_path, const void *input_data, size_t input_size, const char *output_path,
                 const bgrm_job_options *options, bgrm_job_result *result);

/* One job on pixels in memory instead of a file: the image is taken as it
 * is (options.orient does not apply, nor do encoding and jpeg_quality), the
 * core library reads a lossless copy of it, and the output is pixels too,
 * in result->data, which *output describes: 4 channels (RGBA) for a cut-out,
 * 1 (grey) for a mask, 3 (RGB) for one over a colour, the samples of the PNG
 * bgrm_job_run writes for a file of the same pixels. Temporary files are gone
 * when it returns. Returns the status, also stored in *result. */
int bgrm_job_run_image(const bgrm_job_image *input, const bgrm_job_options *options, bgrm_job_image *output,
                       bgrm_job_result *result);

/* The checks that need no model (the input can be read, is an image of a
 * format read here, within max_pixels), from the file's header alone; the
 * input as for bgrm_job_run. Needs no session. Returns the status. */
int bgrm_job_check(const char *input_path, const void *input_data, size_t input_size,
                   const bgrm_job_options *options, bgrm_job_result *result);

/* Frees result's reason and data and sets them to NULL. */
void bgrm_job_result_release(bgrm_job_result *result);

/* The model names bgrm_job_open knows, separated by ", ". Never NULL. */
const char *bgrm_job_model_names(void);

/* The name of the model loaded when none is given and $BGRM_MODEL is unset. Never NULL. */
const char *bgrm_job_default_model(void);

/* Reads a model reference without resolving it: returns BGRM_JOB_OK and sets
 * *kind to 0 (a name), 1 (a file on the model hub) or 2 (a path), or returns
 * BGRM_JOB_INVALID with the reason in result (which may be NULL otherwise). */
int bgrm_job_model_reference_kind(const char *model, int *kind, bgrm_job_result *result);

/* Reads a colour as every front end of bgrm spells it: a CSS basic colour
 * name (white, black, red, ..., any case), or RRGGBB or RGB in hex with or
 * without '#'. Stores red, green, blue in rgb and returns BGRM_JOB_OK, or
 * returns BGRM_JOB_INVALID and leaves rgb alone. Needs no session. */
int bgrm_job_parse_colour(const char *text, uint8_t rgb[3]);

#ifdef __cplusplus
}
#endif

#endif /* BGRM_JOB_H */
