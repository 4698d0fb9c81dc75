// SPDX-License-Identifier: MIT
#include "image_cases.h"

#include <algorithm>
#include <string>

#include <stb_image_write.h>
#include <zlib.h>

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

void put_bgr(bytes &b, colour c) { b += {char(c.b), char(c.g), char(c.r)}; }

// 16 bits a pixel, 5-5-5 from the top bits of each channel, as BMP and TGA store it.
void put_rgb555(bytes &b, colour c) { le16(b, uint32_t(c.r >> 3 << 10 | c.g >> 3 << 5 | c.b >> 3)); }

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

// Channels of 0 or 255 alone: 5-bit channels at 0 or 31 stand for exactly 0 or 255.
rgb_image full_scale_pattern(int width, int height) {
    return draw(width, height, [](int x, int y) {
        return colour{uint8_t(x % 2 * 255), uint8_t(y % 2 * 255), uint8_t((x + y) % 3 ? 0 : 255)};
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

void png_chunk(bytes &b, const char *type, const bytes &body) {
    be32(b, uint32_t(body.size()));
    const bytes typed = type + body;
    b += typed;
    be32(b, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(typed.data()), uInt(typed.size()))));
}

// ---- paletted formats ---------------------------------------------------------------

// The colours of an index image; an index past the palette is black.
rgb_image look_up(int width, int height, const std::vector<colour> &palette, const std::vector<uint8_t> &indices) {
    return draw(width, height, [&](int x, int y) {
        const uint8_t i = indices[size_t(y) * width + x];
        return i < palette.size() ? palette[i] : colour{0, 0, 0};
    });
}

// Rows of indices as BMP stores them: bottom-up, 1, 4 or 8 bits an index from
// the high bits of each byte, padded to four bytes.
bytes bmp_index_rows(int width, int height, int bits, const std::vector<uint8_t> &indices) {
    const size_t row_bytes = size_t((width * bits + 31) / 32 * 4);
    bytes rows;
    for (int y = height - 1; y >= 0; --y) {
        bytes row(row_bytes, '\0');
        for (int x = 0; x < width; ++x) {
            const int at = x * bits;
            row[size_t(at / 8)] = char(row[size_t(at / 8)] | indices[size_t(y) * width + x] << (8 - bits - at % 8));
        }
        rows += row;
    }
    return rows;
}

// BITMAPFILEHEADER: the file's size and where its rows start.
bytes bmp_file_header(uint32_t rows_offset, size_t rows_size) {
    bytes b = "BM";
    le32(b, rows_offset + uint32_t(rows_size));
    le32(b, 0);
    le32(b, rows_offset);
    return b;
}

// BITMAPINFOHEADER with `palette` before the rows (stored as given); the
// height field takes any 32-bit value.
bytes bmp_file(int width, uint32_t height_field, int bits, const std::vector<colour> &palette, const bytes &rows) {
    const uint32_t offset = 14 + 40 + 4 * uint32_t(palette.size());
    bytes b = bmp_file_header(offset, rows.size());
    le32(b, 40);
    le32(b, uint32_t(width));
    le32(b, height_field);
    le16(b, 1);
    le16(b, uint32_t(bits));
    le32(b, 0);
    le32(b, uint32_t(rows.size()));
    le32(b, 2835);
    le32(b, 2835);
    le32(b, uint32_t(palette.size()));
    le32(b, 0);
    for (const colour &c : palette) b += {char(c.b), char(c.g), char(c.r), 0};
    return b + rows;
}

// 4 or 8 bits an index.
bytes bmp(int width, int height, int bits, const std::vector<colour> &palette, const std::vector<uint8_t> &indices) {
    return bmp_file(width, uint32_t(height), bits, palette, bmp_index_rows(width, height, bits, indices));
}

// The OS/2 1.x form: a 12-byte header and a palette of 3-byte entries.
bytes bmp_os2(int width, int height, int bits, const std::vector<colour> &palette,
              const std::vector<uint8_t> &indices) {
    const bytes rows = bmp_index_rows(width, height, bits, indices);
    const uint32_t offset = 14 + 12 + 3 * uint32_t(palette.size());
    bytes b = bmp_file_header(offset, rows.size());
    le32(b, 12);
    le16(b, uint32_t(width));
    le16(b, uint32_t(height));
    le16(b, 1);
    le16(b, uint32_t(bits));
    for (const colour &c : palette) put_bgr(b, c);
    return b + rows;
}

// 16 bits (5-5-5, from the top bits of each channel) or 24 bits a pixel, after
// a palette that direct colour has no use for.
bytes bmp_direct(const rgb_image &img, int bits, const std::vector<colour> &palette) {
    const size_t row_bytes = size_t((img.width * bits + 31) / 32 * 4);
    bytes rows;
    for (int y = img.height - 1; y >= 0; --y) {
        bytes row;
        for (int x = 0; x < img.width; ++x) {
            const colour c = pixel(img, size_t(y) * img.width + x);
            if (bits == 24)
                put_bgr(row, c);
            else
                put_rgb555(row, c);
        }
        row.resize(row_bytes, '\0');
        rows += row;
    }
    return bmp_file(img.width, uint32_t(img.height), bits, palette, rows);
}

// 8 bits an index, every row filtered with "none".
bytes png_paletted(int width, int height, const std::vector<colour> &palette, const std::vector<uint8_t> &indices) {
    bytes header;
    be32(header, uint32_t(width));
    be32(header, uint32_t(height));
    header += {8, 3, 0, 0, 0};
    bytes plte;
    for (const colour &c : palette) plte += {char(c.r), char(c.g), char(c.b)};
    bytes raw;
    for (int y = 0; y < height; ++y) {
        raw += '\0';
        for (int x = 0; x < width; ++x) raw += char(indices[size_t(y) * width + x]);
    }
    bytes idat(compressBound(uLong(raw.size())), '\0');
    uLongf idat_size = uLongf(idat.size());
    compress(reinterpret_cast<Bytef *>(idat.data()), &idat_size, reinterpret_cast<const Bytef *>(raw.data()),
             uLong(raw.size()));
    idat.resize(idat_size);
    bytes b = "\x89PNG\r\n\x1a\n";
    png_chunk(b, "IHDR", header);
    png_chunk(b, "PLTE", plte);
    png_chunk(b, "IDAT", idat);
    png_chunk(b, "IEND", "");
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

// Samples of one byte up to maxval 255, of two bytes (big-endian) above.
bytes pnm_samples(bool grey, int width, int height, int maxval, const std::vector<uint16_t> &samples) {
    bytes b = std::string(grey ? "P5" : "P6") + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
              std::to_string(maxval) + "\n";
    for (uint16_t v : samples) {
        if (maxval > 255)
            be16(b, v);
        else
            put8(b, v);
    }
    return b;
}

rgb_image grey_row(const std::vector<uint8_t> &levels) {
    return draw(int(levels.size()), 1, [&](int x, int) { return colour{levels[size_t(x)], levels[size_t(x)], levels[size_t(x)]}; });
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

constexpr uint8_t k_tga_top = 0x20;    // descriptor: rows stored top first
constexpr uint8_t k_tga_right = 0x10;  // descriptor: each row stored from its right end

// Image types 1 (colour-mapped), 2 (true colour) and 3 (grey); 8 more with
// run-length packets. A colour map starts at entry 0.
bytes tga_header(int type, int width, int height, int bits = 24, uint8_t descriptor = k_tga_top,
                 int map_length = 0, int map_bits = 0) {
    bytes b{0, char(map_length ? 1 : 0), char(type)};
    le16(b, 0);
    le16(b, uint32_t(map_length));
    put8(b, uint32_t(map_bits));
    le16(b, 0);
    le16(b, 0);
    le16(b, uint32_t(width));
    le16(b, uint32_t(height));
    b += {char(bits), char(descriptor)};
    return b;
}

// The stored bytes of every pixel, in the order the descriptor's origin gives.
template <class F>
std::vector<bytes> tga_pixels(int width, int height, uint8_t descriptor, F stored_at) {
    std::vector<bytes> pixels;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const int y = descriptor & k_tga_top ? row : height - 1 - row;
            const int x = descriptor & k_tga_right ? width - 1 - column : column;
            pixels.push_back(stored_at(x, y));
        }
    return pixels;
}

bytes tga_raw(const std::vector<bytes> &pixels) {
    bytes b;
    for (const bytes &p : pixels) b += p;
    return b;
}

// Run packets for two or more equal pixels, raw packets for the rest; packets
// may cross rows.
bytes tga_rle(const std::vector<bytes> &pixels) {
    bytes b;
    const size_t count = pixels.size();
    size_t i = 0;
    while (i < count) {
        size_t n = 1;
        while (i + n < count && n < 128 && pixels[i + n] == pixels[i]) ++n;
        if (n >= 2) {
            put8(b, uint32_t(0x80 | (n - 1)));
            b += pixels[i];
            i += n;
            continue;
        }
        const size_t start = i;
        while (i < count && i - start < 128 && !(i + 1 < count && pixels[i + 1] == pixels[i])) ++i;
        put8(b, uint32_t(i - start - 1));
        for (size_t j = start; j < i; ++j) b += pixels[j];
    }
    return b;
}

std::vector<bytes> tga_bgr_pixels(const rgb_image &img, uint8_t descriptor = k_tga_top) {
    return tga_pixels(img.width, img.height, descriptor, [&](int x, int y) {
        bytes p;
        put_bgr(p, pixel(img, size_t(y) * img.width + x));
        return p;
    });
}

bytes tga(const rgb_image &img) { return tga_header(2, img.width, img.height) + tga_raw(tga_bgr_pixels(img)); }

bytes tga_rle(const rgb_image &img) {
    return tga_header(10, img.width, img.height) + tga_rle(tga_bgr_pixels(img));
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

// Files with a right-hand origin, one per pixel layout: raw or run-length,
// 8 to 32 bits, grey, true colour and colour-mapped.
std::vector<image_case> tga_right_origin_cases() {
    const rgb_image img = pattern(5, 3);
    // Runs along the rows, so that run packets carry them.
    const rgb_image runs = draw(5, 3, [](int x, int y) { return k_four_colours[size_t((x / 3 + y) % 4)]; });
    const rgb_image grey = draw(5, 3, [](int x, int y) {
        const uint8_t v = uint8_t(x < 3 ? 40 * y + 9 : 50 * x + y);
        return colour{v, v, v};
    });
    const rgb_image full_scale = full_scale_pattern(5, 3);
    const uint8_t top_right = k_tga_top | k_tga_right, bottom_right = k_tga_right;
    const auto grey_at = [&](int x, int y) { return bytes(1, char(pixel(grey, size_t(y) * 5 + x).r)); };
    const auto index_at = [&](int x, int y) { return bytes(1, char((x / 3 + y) % 4)); };
    bytes colour_map;
    for (const colour &c : k_four_colours) put_bgr(colour_map, c);

    return {
        decodes("tga_right_top_raw24.tga",
                tga_header(2, 5, 3, 24, top_right) + tga_raw(tga_bgr_pixels(img, top_right)), img),
        decodes("tga_right_bottom_rle24.tga",
                tga_header(10, 5, 3, 24, bottom_right) + tga_rle(tga_bgr_pixels(runs, bottom_right)), runs),
        // The alpha byte is dropped, as it is for every 32-bit file.
        decodes("tga_right_bottom_rle32.tga",
                tga_header(10, 5, 3, 32, bottom_right | 8) + tga_rle(tga_pixels(5, 3, bottom_right, [&](int x, int y) {
                    bytes p;
                    put_bgr(p, pixel(runs, size_t(y) * 5 + x));
                    return p + char(0x80);
                })),
                runs),
        decodes("tga_right_top_raw16.tga",
                tga_header(2, 5, 3, 16, top_right) + tga_raw(tga_pixels(5, 3, top_right, [&](int x, int y) {
                    bytes p;
                    put_rgb555(p, pixel(full_scale, size_t(y) * 5 + x));
                    return p;
                })),
                full_scale),
        decodes("tga_right_bottom_raw8_grey.tga",
                tga_header(3, 5, 3, 8, bottom_right) + tga_raw(tga_pixels(5, 3, bottom_right, grey_at)), grey),
        decodes("tga_right_top_rle8_grey.tga",
                tga_header(11, 5, 3, 8, top_right) + tga_rle(tga_pixels(5, 3, top_right, grey_at)), grey),
        decodes("tga_right_top_raw16_grey_alpha.tga",
                tga_header(3, 5, 3, 16, top_right | 8) + tga_raw(tga_pixels(5, 3, top_right, [&](int x, int y) {
                    return grey_at(x, y) + char(0x33);
                })),
                grey),
        decodes("tga_right_bottom_rle8_mapped.tga",
                tga_header(9, 5, 3, 8, bottom_right, 4, 24) + colour_map +
                    tga_rle(tga_pixels(5, 3, bottom_right, index_at)),
                runs),
        decodes("tga_right_top_raw8_mapped.tga",
                tga_header(1, 5, 3, 8, top_right, 4, 24) + colour_map + tga_raw(tga_pixels(5, 3, top_right, index_at)),
                runs),
    };
}

// Samples rescaled to 0..255 with rounding; one above maxval reads as maxval.
std::vector<image_case> pnm_maxval_cases() {
    const rgb_image maxval_1000 = draw(2, 1, [](int x, int) { return x ? colour{0, 1, 255} : colour{0, 128, 255}; });
    return {
        decodes("maxval7.pgm", pnm_samples(true, 9, 1, 7, {0, 1, 2, 3, 4, 5, 6, 7, 9}),
                grey_row({0, 36, 73, 109, 146, 182, 219, 255, 255})),
        decodes("maxval1.pgm", pnm_samples(true, 2, 1, 1, {1, 0}), grey_row({255, 0})),
        decodes("maxval1000.ppm", pnm_samples(false, 2, 1, 1000, {0, 500, 1000, 1, 2, 999}), maxval_1000),
        // The high byte of each sample comes first; the low byte alone would
        // read 254, 1, 128, 255, 128.
        decodes("maxval65535.pgm", pnm_samples(true, 5, 1, 65535, {0x01FE, 0xFF01, 0x8080, 0xFFFF, 0x0080}),
                grey_row({2, 254, 128, 255, 0})),
    };
}

// Direct-colour BMPs after a palette they do not use, and OS/2 BMPs, whose
// palette entries are three bytes.
std::vector<image_case> bmp_layout_cases() {
    const rgb_image img = pattern(5, 3);
    const rgb_image full_scale = full_scale_pattern(5, 3);
    std::vector<colour> all_256;
    for (int i = 0; i < 256; ++i) all_256.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    const std::vector<uint8_t> high_indices = {255, 254, 253, 252, 0, 1, 128, 251, 250, 255};
    std::vector<colour> five = k_four_colours;
    five.push_back({90, 60, 30});
    const std::vector<uint8_t> idx4 = {0, 1, 2, 3, 4, 2, 1, 0, 7, 3};
    const std::vector<colour> two = {{10, 20, 30}, {240, 230, 220}};
    const std::vector<uint8_t> bits = {1, 0, 1, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1};
    return {
        decodes("rgb24_with_palette.bmp", bmp_direct(img, 24, two), img),
        decodes("rgb16_with_palette.bmp", bmp_direct(full_scale, 16, k_four_colours), full_scale),
        decodes("os2_pal1.bmp", bmp_os2(9, 2, 1, two, bits), look_up(9, 2, two, bits)),
        decodes("os2_pal4_short.bmp", bmp_os2(5, 2, 4, five, idx4), look_up(5, 2, five, idx4)),
        decodes("os2_pal8.bmp", bmp_os2(5, 2, 8, all_256, high_indices), look_up(5, 2, all_256, high_indices)),
    };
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
        // The same for a PNG whose PLTE ends before the indices do.
        decodes("png_short_palette.png", png_paletted(6, 2, two, idx8), look_up(6, 2, two, idx8)),
        // -2^31 rows, top-down: a magnitude too large to decode.
        refused("bmp_height_min_int.bmp", bmp_file(4, 0x80000000u, 24, {}, bytes(48, '\x10'))),
        // Samples cannot be scaled to a maxval of 0.
        refused("pnm_maxval_zero.pgm", pnm_samples(true, 2, 1, 0, {0, 0})),
    };
}

std::vector<image_case> uncommon_layout_cases() {
    std::vector<image_case> cases = tga_right_origin_cases();
    for (const auto &group : {pnm_maxval_cases(), bmp_layout_cases()}) cases.insert(cases.end(), group.begin(), group.end());
    return cases;
}

}  // namespace image_cases
