// SPDX-License-Identifier: MIT
/* Compiles the image-job header as C and runs a job through each path of
 * the interface: a file and bytes in, a file and bytes out, pixels in and
 * out, colours, the failures a host acts on. argv: a probe model, a PPM image, a scratch directory. */
#include <bgrm_job.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Failed checks are counted rather than ending the run, so one run reports them all; main turns
// the count into its exit status.
static int failures = 0;

static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

// Log function handed to bgrm_job_open: user is the address of main's lines counter, and only text
// starting with the 7-character prefix is counted.
static void count_line(void *user, const char *line) {
    if (strncmp(line, "[bgrm] ", 7) == 0) ++*(int *)user;
}

// Returns a malloc'd buffer that the caller frees, or NULL when the file cannot be opened, is
// empty or reads short. *size has a meaning only when the return is not NULL.
static unsigned char *read_whole(const char *path, size_t *size) {
    FILE *file = fopen(path, "rb");
    unsigned char *bytes = NULL;
    long length;
    if (!file) return NULL;
    // The > 0 test turns away both an empty file and the -1 of a failed ftell, so the cast to
    // size_t never sees a negative length.
    if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) > 0 && fseek(file, 0, SEEK_SET) == 0) {
        bytes = malloc((size_t)length);
        if (bytes && fread(bytes, 1, (size_t)length, file) != (size_t)length) {
            free(bytes);
            bytes = NULL;
        }
        *size = (size_t)length;
    }
    fclose(file);
    return bytes;
}

static const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Exits with 2 when the arguments or the image are unusable, 1 when a check failed and 0
// otherwise.
int main(int argc, char **argv) {
    bgrm_job_options options;
    bgrm_job_result result;
    char output[4096];
    size_t image_size = 0;
    unsigned char *image, *from_file;
    size_t file_size = 0;
    int lines = 0;

    if (argc != 4) return 2;
    image = read_whole(argv[2], &image_size);
    if (!image) return 2;
    bgrm_job_default_options(&options);
    expect(options.jpeg_quality == 90 && options.orient == 1 && options.background[0] == 255, "defaults");

    expect(bgrm_job_check("/nonexistent/image.png", NULL, 0, &options, &result) == BGRM_JOB_NOT_FOUND, "missing input");
    expect(result.reason != NULL, "missing input has a reason");
    bgrm_job_result_release(&result);
    expect(bgrm_job_check(NULL, "hello, world\n", 13, &options, &result) == BGRM_JOB_NOT_AN_IMAGE, "text bytes");
    bgrm_job_result_release(&result);
    // A limit of 7 is one below the image's 8 pixels, the tightest value that must be refused.
    options.max_pixels = 7; /* the image is 4 x 2 */
    expect(bgrm_job_check(NULL, image, image_size, &options, &result) == BGRM_JOB_TOO_LARGE, "pixel limit");
    bgrm_job_result_release(&result);
    options.max_pixels = 1u << 28;

    expect(bgrm_job_open("u2net-p", NULL, NULL, &result) == BGRM_JOB_MODEL, "misspelt model name");
    expect(result.reason && strstr(result.reason, "u2netp") != NULL, "the reason lists the known names");
    bgrm_job_result_release(&result);

    {
        /* references: read without resolving, resolved to a file, the catalogue listed */
        bgrm_job_model_options model_options;
        // -1 is neither expected kind, and the two accepted references expect 1 and then 0, so a
        // call that leaves kind unwritten fails its check.
        int kind = -1;
        bgrm_job_default_model_options(&model_options);
        expect(bgrm_job_model_reference_kind("hf:org/name/model.onnx", &kind, NULL) == BGRM_JOB_OK && kind == 1,
               "an hf: reference");
        expect(bgrm_job_model_reference_kind("isnet", &kind, NULL) == BGRM_JOB_OK && kind == 0, "a name");
        expect(bgrm_job_model_reference_kind("hf:org", &kind, &result) == BGRM_JOB_INVALID && result.reason,
               "a reference out of form");
        bgrm_job_result_release(&result);
        // strcmp needs a terminated string while size must equal strlen, so the terminator is
        // present but not counted.
        expect(bgrm_job_find_model(argv[1], &model_options, &result) == BGRM_JOB_OK && result.data &&
                   strcmp((const char *)result.data, argv[1]) == 0 && result.size == strlen(argv[1]),
               "a path resolves to itself");
        bgrm_job_result_release(&result);
        expect(bgrm_job_list_models(&model_options, &result) == BGRM_JOB_OK && result.data &&
                   strstr((const char *)result.data, "\"name\":\"birefnet-lite\"") != NULL,
               "the listing names the catalogue's models");
        bgrm_job_result_release(&result);
        expect(strcmp(bgrm_job_default_model(), "isnet") == 0, "the default model");
    }

    expect(bgrm_job_open(argv[1], count_line, &lines, &result) == BGRM_JOB_OK, "open the probe model");
    // Checked before any job runs, so the count covers only what opening the model logged.
    expect(lines == 1, "the model's line goes to the log function");

    /* bytes in, bytes out: a PNG */
    expect(bgrm_job_run(NULL, image, image_size, NULL, &options, &result) == BGRM_JOB_OK, "bytes to bytes");
    // The size is tested first, which keeps memcmp from reading past a short or missing result.
    expect(result.size > 8 && memcmp(result.data, png_signature, 8) == 0, "bytes out are a PNG");

    /* the same from the file, to a file: the same bytes */
    snprintf(output, sizeof output, "%s/cutout.png", argv[3]);
    {
        // A second result struct keeps the bytes of the run above alive for the comparison.
        bgrm_job_result to_file;
        expect(bgrm_job_run(argv[2], NULL, 0, output, &options, &to_file) == BGRM_JOB_OK, "file to file");
        expect(to_file.data == NULL && to_file.reason == NULL, "a file result holds no bytes");
        from_file = read_whole(output, &file_size);
        expect(from_file && file_size == result.size && memcmp(from_file, result.data, file_size) == 0,
               "a file and bytes give the same output");
        free(from_file);
    }
    bgrm_job_result_release(&result);

    /* a JPEG asked for by encoding */
    options.output_kind = BGRM_JOB_MASK;
    options.encoding = BGRM_JOB_JPEG;
    expect(bgrm_job_run(NULL, image, image_size, NULL, &options, &result) == BGRM_JOB_OK, "mask as JPEG");
    expect(result.size > 2 && result.data[0] == 0xff && result.data[1] == 0xd8, "JPEG bytes");
    bgrm_job_result_release(&result);

    /* a bad option, and bytes that are not an image */
    options.jpeg_quality = 0;
    // Only the quality differs from the JPEG run that just succeeded, so the refusal can come from
    // nothing else.
    expect(bgrm_job_run(NULL, image, image_size, NULL, &options, &result) == BGRM_JOB_INVALID, "quality 0");
    bgrm_job_result_release(&result);
    bgrm_job_default_options(&options);
    // 4 x 2 pixels of three samples need at least 24 bytes after the header, so the first 20 bytes
    // cannot hold the image.
    expect(bgrm_job_run(NULL, image, 20, NULL, &options, &result) == BGRM_JOB_TRUNCATED, "a cut-off PPM");
    bgrm_job_result_release(&result);
    /* a largest sample value of 0, which the library's decoder refuses */
    expect(bgrm_job_run(NULL, "P6\n1 1\n0\n\1\2\3", 12, NULL, &options, &result) == BGRM_JOB_DECODE, "a broken PPM");
    expect(result.reason && strstr(result.reason, "<bytes>") && !strstr(result.reason, "/tmp"),
           "the reason names the bytes, not a temporary file");
    bgrm_job_result_release(&result);

    /* pixels in memory, in and out: the cut-out keeps the colours given (grey
     * repeated, an alpha ignored), its alpha the probe's red plane */
    {
        static const unsigned char rgb[4 * 2 * 3] = {255, 10, 20, 0,   30, 40, 255, 50, 60, 0,   70, 80,
                                                     128, 1,  2,  255, 3,  4,  0,   5,  6,  128, 7,  8};
        unsigned char grey[8], rgba[8 * 4];
        bgrm_job_image in = {rgb, 4, 2, 3}, out;
        int i;
        for (i = 0; i < 8; ++i) {
            // Grey takes the red samples, and the RGBA copy gets alphas 0, 30, ... 210. The alphas
            // differ from pixel to pixel, so using them instead of the mask would show in the
            // comparison below.
            grey[i] = rgb[i * 3];
            memcpy(rgba + i * 4, rgb + i * 3, 3);
            rgba[i * 4 + 3] = (unsigned char)(i * 30);
        }
        expect(bgrm_job_run_image(&in, &options, &out, &result) == BGRM_JOB_OK, "pixels to pixels");
        // out.pixels points into result's buffer, so releasing result also ends the use of
        // out.pixels.
        expect(out.channels == 4 && out.width == 4 && out.height == 2 && result.size == 32 &&
                   out.pixels == result.data, "a cut-out comes back as RGBA");
        for (i = 0; i < 8 && result.data; ++i)
            expect(memcmp(result.data + i * 4, rgb + i * 3, 3) == 0, "the cut-out keeps the colours given");
        {
            unsigned char cutout[32];
            // Copied before the release because two later checks compare with it: the RGBA input
            // and clear_transparent.
            memcpy(cutout, result.data, 32);
            bgrm_job_result_release(&result);
            in.pixels = rgba;
            in.channels = 4;
            expect(bgrm_job_run_image(&in, &options, &out, &result) == BGRM_JOB_OK && memcmp(result.data, cutout, 32) == 0,
                   "an alpha given is ignored");
            bgrm_job_result_release(&result);
            in.pixels = grey;
            in.channels = 1;
            // The two bytes tell grey from rgb: green of pixel 1 is 0 here but 30 in rgb, and blue
            // of pixel 2 is 255 here but 60 in rgb.
            expect(bgrm_job_run_image(&in, &options, &out, &result) == BGRM_JOB_OK && out.channels == 4 &&
                       result.data[4 * 1 + 1] == 0 && result.data[4 * 2 + 2] == 255,
                   "grey is repeated into each channel");
            bgrm_job_result_release(&result);
            in.pixels = rgb;
            in.channels = 3;
            options.clear_transparent = 1;
            expect(bgrm_job_run_image(&in, &options, &out, &result) == BGRM_JOB_OK, "clear_transparent");
            // A pixel whose cut-out alpha is 0 must become four zero bytes, so (0, 30, 40, 0)
            // loses its 30 and 40; every other pixel must match the earlier cut-out in all four
            // bytes.
            for (i = 0; i < 8 && result.data; ++i)
                expect(cutout[i * 4 + 3] == 0 ? memcmp(result.data + i * 4, "\0\0\0\0", 4) == 0
                                              : memcmp(result.data + i * 4, cutout + i * 4, 4) == 0,
                       "clear_transparent blackens the clear pixels alone");
            bgrm_job_result_release(&result);
            options.clear_transparent = 0;
        }
        options.output_kind = BGRM_JOB_MASK;
        expect(bgrm_job_run_image(&in, &options, &out, &result) == BGRM_JOB_OK && out.channels == 1 && result.size == 8,
               "a mask comes back grey");
        bgrm_job_result_release(&result);
        options.output_kind = BGRM_JOB_BACKGROUND;
        expect(bgrm_job_run_image(&in, &options, &out, &result) == BGRM_JOB_OK && out.channels == 3 && result.size == 24,
               "over a colour comes back RGB");
        bgrm_job_result_release(&result);
        bgrm_job_default_options(&options);
        in.channels = 2;
        // out still holds the pointer of the released run before, so this also checks that a
        // refused call resets it to NULL.
        expect(bgrm_job_run_image(&in, &options, &out, &result) == BGRM_JOB_INVALID && out.pixels == NULL &&
                   result.data == NULL, "two channels are refused");
        bgrm_job_result_release(&result);
        // The channel count is made valid again first, leaving the null pixels as the only reason
        // to refuse.
        in.channels = 3;
        in.pixels = NULL;
        expect(bgrm_job_run_image(&in, &options, &out, &result) == BGRM_JOB_INVALID, "no pixels");
        bgrm_job_result_release(&result);
        in.pixels = rgb;
        expect(bgrm_job_run_image(&in, &options, NULL, &result) == BGRM_JOB_INVALID, "no output");
        bgrm_job_result_release(&result);
        options.max_pixels = 7;
        expect(bgrm_job_run_image(&in, &options, &out, &result) == BGRM_JOB_TOO_LARGE, "the pixel limit in memory");
        bgrm_job_result_release(&result);
        bgrm_job_default_options(&options);
    }
    {
        uint8_t colour[3] = {1, 2, 3};
        expect(bgrm_job_parse_colour("Navy", colour) == BGRM_JOB_OK && colour[2] == 128 && colour[0] == 0, "a name");
        // Each digit is doubled: f becomes ff = 255 and c becomes cc = 204.
        expect(bgrm_job_parse_colour("#fc0", colour) == BGRM_JOB_OK && colour[0] == 255 && colour[1] == 204, "#rgb");
        // Depends on the line above: the 255 is what "#fc0" stored, and it must survive the
        // refused name.
        expect(bgrm_job_parse_colour("mauve", colour) == BGRM_JOB_INVALID && colour[0] == 255, "refused, untouched");
        expect(bgrm_job_parse_colour(NULL, colour) == BGRM_JOB_INVALID, "no text");
    }

    bgrm_job_close();
    // The second close runs with nothing open and has to be harmless.
    bgrm_job_close();
    free(image);
    if (failures == 0) puts("C job host ok");
    return failures == 0 ? 0 : 1;
}
