// SPDX-License-Identifier: MIT
// Decodes one image file as the library's input stage does (stbi_load with
// three channels, a 0 x 0 image refused) and writes its pixels to standard
// output as a binary PPM. Exit status 1, with the decoder's reason on standard
// error, when the file is refused. scripts/differential_decode.sh compares its
// output with another decoder's.
#include <cstdio>
#include <memory>

#include <stb_image.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s IMAGE > PIXELS.ppm\n", argv[0]);
        return 2;
    }
    int width = 0, height = 0, channels = 0;
    const std::unique_ptr<unsigned char, void (*)(void *)> pixels(
        stbi_load(argv[1], &width, &height, &channels, 3), stbi_image_free);
    if (pixels == nullptr || width < 1 || height < 1) {
        std::fprintf(stderr, "refused: %s\n", pixels ? "0 x 0 pixels" : stbi_failure_reason());
        return 1;
    }
    std::printf("P6\n%d %d\n255\n", width, height);
    const size_t size = size_t(width) * size_t(height) * 3;
    if (std::fwrite(pixels.get(), 1, size, stdout) != size || std::fflush(stdout) != 0) return 3;
    return 0;
}
