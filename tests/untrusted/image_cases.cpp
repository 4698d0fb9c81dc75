#include "image_cases.h"

#include <algorithm>
#include <string>

#include <stb_image_write.h>

namespace image_cases {

namespace {

using bytes = std::string;

void put8(bytes &b, uint32_t v) { b.push_back(char(v & 0xFF)); }
void le16(bytes &b, uint32_t v) { put8(b, v); put8(b, v >> 8); }
void le32(bytes &b, uint32_t v) { le16(b, v & 0xFFFF); le16(b, v >> 16); }
void be16(bytes &b, uint32_t v) { put8(b, v >> 8); put8(b, v); }
void be32(bytes &b, uint32_t v) { be16(b, v >> 16); be16(b, v & 0xFFFF); }

struct colour {
    uint8_t r, g, b;
};

template <class F>
rgb_image draw(int width, int height, F colour_at) {
    rgb_image img{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const colour c = colour_at(x, y);
            img.rgb.insert(img.rgb.end(), {c.r, c.g, c.b});
        }
    return img;
}

colour pixel(const rgb_image &img, size_t i) { return {img.rgb[3 * i], img.rgb[3 * i + 1], img.rgb[3 * i + 2]}; }
size_t pixel_count(const rgb_image &img) { return size_t(img.width) * img.height; }

rgb_image flat_colour(int width, int height, colour c) {
    return draw(width, height, [c](int, int) { return c; });
}

// Red follows the column, green the row and blue both, so a swapped channel,
// a flipped row or a shifted column shows.
rgb_image pattern(int width, int height) {
    return draw(width, height, [](int x, int y) {
        return colour{uint8_t(37 * x + 11), uint8_t(53 * y + 7), uint8_t(29 * (x + y) + 101)};
    });
}

// ---- formats written by stb_image_write --------------------------------------------

void append_to(void *context, void *data, int size) {
    static_cast<bytes *>(context)->append(static_cast<const char *>(data), size_t(size));
}

bytes png(const rgb_image &img) {
    bytes b;
    stbi_write_png_to_func(append_to, &b, img.width, img.height, 3, img.rgb.data(), img.width * 3);
    return b;
}

bytes jpeg(const rgb_image &img) {
    bytes b;
    stbi_write_jpg_to_func(append_to, &b, img.width, img.height, 3, img.rgb.data(), 100);
    return b;
}

// ---- paletted formats ---------------------------------------------------------------

// The colours of an index image; an index past the palette is black.
rgb_image look_up(int width, int height, const std::vector<colour> &palette, const std::vector<uint8_t> &indices) {
    return draw(width, height, [&](int x, int y) {
        const uint8_t i = indices[size_t(y) * width + x];
        return i < palette.size() ? palette[i] : colour{0, 0, 0};
    });
}

// BITMAPINFOHEADER, rows bottom-up and padded to four bytes, 4 or 8 bits an index.
bytes bmp(int width, int height, int bits, const std::vector<colour> &palette, const std::vector<uint8_t> &indices) {
    const uint32_t row_bytes = uint32_t((width * bits + 31) / 32 * 4);
    const uint32_t offset = 14 + 40 + 4 * uint32_t(palette.size());
    bytes b = "BM";
    le32(b, offset + row_bytes * height);
    le32(b, 0);
    le32(b, offset);
    le32(b, 40);
    le32(b, uint32_t(width));
    le32(b, uint32_t(height));
    le16(b, 1);
    le16(b, uint32_t(bits));
    le32(b, 0);
    le32(b, row_bytes * height);
    le32(b, 2835);
    le32(b, 2835);
    le32(b, uint32_t(palette.size()));
    le32(b, 0);
    for (const colour &c : palette) b += {char(c.b), char(c.g), char(c.r), 0};
    for (int y = height - 1; y >= 0; --y) {
        bytes row(row_bytes, '\0');
        for (int x = 0; x < width; ++x) {
            const uint8_t i = indices[size_t(y) * width + x];
            if (bits == 8)
                row[x] = char(i);
            else
                row[x / 2] = char(row[x / 2] | (x % 2 ? i : i << 4));
        }
        b += row;
    }
    return b;
}

// A GIF with a four-colour global table. Each pair of literal codes follows a
// clear code, so the code table never outgrows 3-bit codes and no LZW
// compression is needed.
bytes gif(int width, int height, const std::vector<colour> &palette, const std::vector<uint8_t> &indices) {
    bytes b = "GIF89a";
    le16(b, uint32_t(width));
    le16(b, uint32_t(height));
    b += {char(0x81), 0, 0};
    for (const colour &c : palette) b += {char(c.r), char(c.g), char(c.b)};
    put8(b, 0x2C);
    le16(b, 0);
    le16(b, 0);
    le16(b, uint32_t(width));
    le16(b, uint32_t(height));
    put8(b, 0);
    put8(b, 2);  // minimum code size: clear = 4, end = 5

    bytes codes;
    uint32_t acc = 0;
    int held = 0;
    auto emit = [&](uint32_t code) {
        acc |= code << held;
        for (held += 3; held >= 8; held -= 8, acc >>= 8) put8(codes, acc);
    };
    for (size_t i = 0; i < indices.size(); ++i) {
        if (i % 2 == 0) emit(4);
        emit(indices[i]);
    }
    emit(5);
    if (held > 0) put8(codes, acc);
    for (size_t at = 0; at < codes.size(); at += 255) {
        const size_t n = std::min<size_t>(255, codes.size() - at);
        put8(b, uint32_t(n));
        b += codes.substr(at, n);
    }
    put8(b, 0);
    put8(b, 0x3B);
    return b;
}

// ---- planar and interleaved raw formats ---------------------------------------------

bytes psd(const rgb_image &img) {
    bytes b = "8BPS";
    be16(b, 1);
    b.append(6, '\0');
    be16(b, 3);
    be32(b, uint32_t(img.height));
    be32(b, uint32_t(img.width));
    be16(b, 8);
    be16(b, 3);  // RGB
    be32(b, 0);  // colour mode data, image resources, layers: none
    be32(b, 0);
    be32(b, 0);
    be16(b, 0);  // raw
    for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < pixel_count(img); ++i) put8(b, img.rgb[3 * i + c]);
    return b;
}

bytes pic_header(int width, int height) {
    bytes b;
    be32(b, 0x5380F634);
    b.append(4 + 80, '\0');  // version, comment
    b += "PICT";
    be16(b, uint32_t(width));
    be16(b, uint32_t(height));
    be32(b, 0x3F800000);  // aspect ratio 1.0f
    be16(b, 3);           // both fields
    be16(b, 0);
    return b;
}

// One uncompressed packet carrying red, green and blue.
bytes pic(const rgb_image &img) {
    bytes b = pic_header(img.width, img.height) + bytes{0, 8, 0, char(0xE0)};
    for (uint8_t s : img.rgb) put8(b, s);
    return b;
}

bytes pnm(const rgb_image &img, bool grey) {
    bytes b = std::string(grey ? "P5" : "P6") + "\n# made by the test\n" + std::to_string(img.width) + " " +
              std::to_string(img.height) + "\n255\n";
    for (size_t i = 0; i < pixel_count(img); ++i) {
        const colour c = pixel(img, i);
        if (grey)
            put8(b, c.r);
        else
            b += {char(c.r), char(c.g), char(c.b)};
    }
    return b;
}

// ---- Radiance HDR --------------------------------------------------------------------

// With exponent 129 a mantissa m stands for m / 128; the decoder's gamma of
// 1/2.2 then maps 0, 0.5 and 1.0 to the 8-bit values 0, 186 and 255.
rgb_image hdr_levels(int width, int height) {
    static const uint8_t level[3] = {0, 186, 255};
    return draw(width, height, [](int x, int y) {
        return colour{level[(x + y) % 3], level[(x + 2 * y + 1) % 3], level[(2 * x + y + 2) % 3]};
    });
}

uint8_t mantissa(uint8_t ldr) { return ldr == 255 ? 128 : ldr == 186 ? 64 : 0; }

bytes hdr_header(int width, int height) {
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) +
           "\n";
}

std::vector<uint8_t> rgbe(const rgb_image &img) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i < pixel_count(img); ++i) {
        const colour c = pixel(img, i);
        v.insert(v.end(), {mantissa(c.r), mantissa(c.g), mantissa(c.b), 129});
    }
    return v;
}

bytes hdr_flat(const rgb_image &img) {
    bytes b = hdr_header(img.width, img.height);
    for (uint8_t s : rgbe(img)) put8(b, s);
    return b;
}

// One component of a run-length scanline: three or more equal bytes as a run,
// the rest as literal dumps of up to 128.
void put_hdr_component(bytes &b, const std::vector<uint8_t> &v) {
    auto run_at = [&](size_t i) {
        size_t n = 1;
        while (i + n < v.size() && n < 127 && v[i + n] == v[i]) ++n;
        return n;
    };
    size_t i = 0;
    while (i < v.size()) {
        if (run_at(i) >= 3) {
            const size_t n = run_at(i);
            put8(b, uint32_t(128 + n));
            put8(b, v[i]);
            i += n;
            continue;
        }
        const size_t start = i;
        while (i < v.size() && i - start < 128 && run_at(i) < 3) ++i;
        put8(b, uint32_t(i - start));
        b.append(v.begin() + long(start), v.begin() + long(i));
    }
}

bytes hdr_rle(int width, int height, const std::vector<uint8_t> &rgbe_bytes) {
    bytes b = hdr_header(width, height);
    for (int y = 0; y < height; ++y) {
        b += {2, 2};
        be16(b, uint32_t(width));
        for (int k = 0; k < 4; ++k) {
            std::vector<uint8_t> component;
            for (int x = 0; x < width; ++x) component.push_back(rgbe_bytes[(size_t(y) * width + x) * 4 + k]);
            put_hdr_component(b, component);
        }
    }
    return b;
}

// ---- TGA -----------------------------------------------------------------------------

// 24 bits a pixel, stored top row first.
bytes tga_header(int type, int width, int height) {
    bytes b{0, 0, char(type), 0, 0, 0, 0, 0};
    le16(b, 0);
    le16(b, 0);
    le16(b, uint32_t(width));
    le16(b, uint32_t(height));
    b += {24, 0x20};
    return b;
}

void put_bgr(bytes &b, colour c) { b += {char(c.b), char(c.g), char(c.r)}; }

bytes tga(const rgb_image &img) {
    bytes b = tga_header(2, img.width, img.height);
    for (size_t i = 0; i < pixel_count(img); ++i) put_bgr(b, pixel(img, i));
    return b;
}

// Run packets for two or more equal pixels, raw packets for the rest; packets
// may cross rows.
bytes tga_rle(const rgb_image &img) {
    bytes b = tga_header(10, img.width, img.height);
    const size_t count = pixel_count(img);
    auto same = [&](size_t i, size_t j) {
        const auto p = img.rgb.begin();
        return std::equal(p + long(3 * i), p + long(3 * i + 3), p + long(3 * j));
    };
    size_t i = 0;
    while (i < count) {
        size_t n = 1;
        while (i + n < count && n < 128 && same(i, i + n)) ++n;
        if (n >= 2) {
            put8(b, uint32_t(0x80 | (n - 1)));
            put_bgr(b, pixel(img, i));
            i += n;
            continue;
        }
        const size_t start = i;
        while (i < count && i - start < 128 && !(i + 1 < count && same(i, i + 1))) ++i;
        put8(b, uint32_t(i - start - 1));
        for (size_t j = start; j < i; ++j) put_bgr(b, pixel(img, j));
    }
    return b;
}

// ---- JPEG made by hand ----------------------------------------------------------------

bytes jpeg_segment(uint8_t marker, const bytes &body) {
    bytes b{char(0xFF), char(marker)};
    be16(b, uint32_t(body.size() + 2));
    return b + body;
}

// An 8x8 three-component JPEG up to its first scan: every quantiser step 16,
// one DC code ('0' for category 3) and one AC code ('0' for end of block).
bytes jpeg_tables(bool progressive) {
    bytes b{char(0xFF), char(0xD8)};
    b += jpeg_segment(0xDB, bytes(1, '\0') + bytes(64, char(16)));
    b += jpeg_segment(progressive ? 0xC2 : 0xC0, {8, 0, 8, 0, 8, 3, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0});
    for (char table_class : {0x00, 0x10}) {
        bytes dht{table_class, 1};
        dht.append(15, '\0');
        dht += char(table_class ? 0x00 : 0x03);
        b += jpeg_segment(0xC4, dht);
    }
    return b;
}

// A scan of the luma component alone whose one block has the DC value 4, so
// 4 x 16 / 8 + 128 = 136 after the transform; the chroma planes get no scan.
bytes jpeg_luma_scan(bool progressive) {
    const uint8_t last_coefficient = progressive ? 0 : 63;
    bytes b = jpeg_segment(0xDA, {1, 1, 0x00, 0, char(last_coefficient), 0});
    // DC code '0' and the bits '100' (+4); a baseline block then ends with the
    // AC code '0'; the rest of the byte is padding ones.
    put8(b, progressive ? 0x4F : 0x47);
    return b;
}

image_case decodes(std::string name, bytes file, rgb_image expected, int tolerance = 0) {
    return {std::move(name), std::move(file), false, std::move(expected), tolerance};
}

image_case refused(std::string name, bytes file) { return {std::move(name), std::move(file), true, {}, 0}; }

const std::vector<colour> k_four_colours = {{200, 30, 40}, {20, 180, 60}, {10, 40, 220}, {250, 250, 250}};

std::vector<uint8_t> indices(int width, int height, int modulo) {
    std::vector<uint8_t> v;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) v.push_back(uint8_t((x + 3 * y) % modulo));
    return v;
}

}  // namespace

std::vector<image_case> valid_cases() {
    const rgb_image img = pattern(7, 5);
    const rgb_image grey = draw(7, 5, [](int x, int y) {
        const uint8_t v = uint8_t(31 * x + 17 * y + 3);
        return colour{v, v, v};
    });
    // Flat 8x8 blocks survive JPEG's transform almost exactly.
    const rgb_image blocks = draw(16, 16, [](int x, int y) {
        return k_four_colours[size_t(x / 8 + 2 * (y / 8))];
    });
    const auto idx = indices(7, 5, 4);
    const rgb_image runs = draw(7, 3, [](int x, int y) { return k_four_colours[size_t((x / 3 + y) % 4)]; });
    const rgb_image flat = hdr_levels(5, 3);  // narrower than 8: stored flat
    const rgb_image wide = hdr_levels(12, 2);
    return {
        decodes("photo.jpg", jpeg(blocks), blocks, 4),
        decodes("image.png", png(img), img),
        decodes("palette8.bmp", bmp(7, 5, 8, k_four_colours, idx), look_up(7, 5, k_four_colours, idx)),
        decodes("palette.gif", gif(7, 5, k_four_colours, idx), look_up(7, 5, k_four_colours, idx)),
        decodes("raw8.psd", psd(img), img),
        decodes("uncompressed.pic", pic(img), img),
        decodes("grey.pgm", pnm(grey, true), grey),
        decodes("colour.ppm", pnm(img, false), img),
        decodes("flat.hdr", hdr_flat(flat), flat),
        decodes("rle.hdr", hdr_rle(wide.width, wide.height, rgbe(wide)), wide),
        decodes("uncompressed.tga", tga(img), img),
        decodes("rle.tga", tga_rle(runs), runs),
    };
}

std::vector<image_case> hostile_cases() {
    const bytes wide_packet{0, 16, 0, char(0xE0)};
    const rgb_image pic_pixels = pattern(4, 4);
    const bytes pic_all = pic(pic_pixels);

    // The run covers half the image; the file ends where the next packet should be.
    bytes tga_run = tga_header(10, 16, 16) + bytes{char(0xFF)};
    put_bgr(tga_run, {1, 2, 3});

    // Every component of the one scanline is a literal dump, so the file's last
    // bytes are dump bytes.
    std::vector<uint8_t> dumped;
    for (int i = 0; i < 32; ++i) dumped.push_back(uint8_t(i % 2 ? 200 - i : 10 + i));
    const bytes hdr_dumps = hdr_rle(8, 1, dumped);

    const std::vector<colour> two = {{90, 120, 150}, {255, 0, 255}};
    const std::vector<uint8_t> idx8 = {0, 1, 2, 255, 17, 1, 1, 128, 3, 0, 254, 1};
    const std::vector<colour> three = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    const std::vector<uint8_t> idx4 = {0, 1, 2, 3, 15, 4, 2, 1, 9, 0};

    return {
        // Each PIC fails inside the pixel decoder, after its buffer exists: the
        // header ends after 97 bytes, a packet has 16-bit samples, pixels stop early.
        refused("pic_header_cut.pic", pic_header(4, 4).substr(0, 97)),
        refused("pic_packet_not_8_bits.pic", pic_header(4, 4) + wide_packet + bytes(48, '\x7f')),
        refused("pic_pixels_cut.pic", pic_all.substr(0, pic_all.size() - 33)),
        // A JPEG that ends before any scan has no image to give.
        refused("jpeg_tables_then_end.jpg", jpeg_tables(false) + bytes{char(0xFF), char(0xD9)}),
        refused("jpeg_cut_before_scan.jpg", jpeg_tables(false)),
        // A truncated progressive JPEG shows what its scans had; chroma without
        // coefficients is neutral, so the block is grey.
        decodes("jpeg_progressive_cut.jpg", jpeg_tables(true) + jpeg_luma_scan(true),
                flat_colour(8, 8, {136, 136, 136})),
        // Chroma planes that no baseline scan reached are zero, which turns the
        // luma of 136 into saturated green.
        decodes("jpeg_baseline_luma_only.jpg",
                jpeg_tables(false) + jpeg_luma_scan(false) + bytes{char(0xFF), char(0xD9)},
                flat_colour(8, 8, {0, 255, 0})),
        refused("tga_uncompressed_cut.tga", tga_header(2, 16, 16) + bytes(20, '\x40')),
        refused("tga_rle_cut.tga", tga_run),
        refused("hdr_flat_cut.hdr", hdr_header(4, 4) + bytes{char(128), 64}),
        refused("hdr_rle_dump_cut.hdr", hdr_dumps.substr(0, hdr_dumps.size() - 3)),
        decodes("bmp8_short_palette.bmp", bmp(6, 2, 8, two, idx8), look_up(6, 2, two, idx8)),
        decodes("bmp4_short_palette.bmp", bmp(5, 2, 4, three, idx4), look_up(5, 2, three, idx4)),
    };
}

}  // namespace image_cases
