// SPDX-License-Identifier: MIT
#include "image_format.h"

#include <cstring>

namespace bgrm_tool {

namespace {

// Judges a file by its leading bytes, going from firm evidence to weak. sniff_format tries the
// table of fixed signatures first, then the HEIF brands and the Netpbm kinds, whose bytes need
// more than one comparison, and only then asks whether the sample is text. The order matters
// because several image formats begin with printable characters. Bytes that fit nothing are left
// for the library to judge.
struct signature {
    std::size_t offset;
    const char *bytes;
    std::size_t length;
    image_format format;
    const char *name;  // for unsupported formats
};

// sizeof less one drops the literal's closing zero but keeps zeros inside it, so "II*\0" is
// compared over four bytes. This holds only for char arrays; a pointer would give the size of the
// pointer.
#define BGRM_SIG(offset, bytes, format, name) {offset, bytes, sizeof(bytes) - 1, format, name}
const signature k_signatures[] = {
    BGRM_SIG(0, "\xFF\xD8\xFF", image_format::jpeg, ""),
    BGRM_SIG(0, k_png_signature, image_format::library_native, ""),
    BGRM_SIG(0, "BM", image_format::library_native, ""),
    BGRM_SIG(0, "GIF87a", image_format::library_native, ""),
    BGRM_SIG(0, "GIF89a", image_format::library_native, ""),
    BGRM_SIG(0, "8BPS", image_format::library_native, ""),
    BGRM_SIG(0, "\x53\x80\xF6\x34", image_format::library_native, ""),
    BGRM_SIG(0, "#?RADIANCE\n", image_format::library_native, ""),
    BGRM_SIG(0, "#?RGBE\n", image_format::library_native, ""),
    BGRM_SIG(8, "WEBP", image_format::webp, ""),  // after "RIFF" and a length, checked below
    BGRM_SIG(0, "II*\0", image_format::tiff, ""),
    BGRM_SIG(0, "MM\0*", image_format::tiff, ""),
    BGRM_SIG(0, "II+\0", image_format::tiff, ""),  // BigTIFF
    BGRM_SIG(0, "MM\0+", image_format::tiff, ""),
    BGRM_SIG(0, "\xFF\x0A", image_format::unsupported, "JPEG XL"),
    BGRM_SIG(0, "\0\0\0\x0CJXL \r\n\x87\n", image_format::unsupported, "JPEG XL"),
    BGRM_SIG(0, "\0\0\0\x0CjP  \r\n\x87\n", image_format::unsupported, "JPEG 2000"),
    BGRM_SIG(0, "\xFF\x4F\xFF\x51", image_format::unsupported, "JPEG 2000"),
    BGRM_SIG(0, "v/1\x01", image_format::unsupported, "OpenEXR"),
    BGRM_SIG(0, "qoif", image_format::unsupported, "QOI"),
    BGRM_SIG(0, "%PDF-", image_format::unsupported, "PDF"),
    BGRM_SIG(0, "gimp xcf", image_format::unsupported, "GIMP XCF"),
};
#undef BGRM_SIG

// The length test comes first, so memcmp never reads past a short sample.
bool has(const std::uint8_t *head, std::size_t size, std::size_t offset, const char *bytes, std::size_t length) {
    return size >= offset + length && std::memcmp(head + offset, bytes, length) == 0;
}

// The HEIF family (HEIC, HEIF, AVIF) as ISO media files: an "ftyp" box
// whose major or compatible brands name one of them.
bool is_heif(const std::uint8_t *head, std::size_t size) {
    static const char *const k_brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm",
                                           "hevs", "mif1", "msf1", "avif", "avis"};
    if (!has(head, size, 4, "ftyp", 4)) return false;
    const std::size_t box = big_endian_32(head);
    // Brands are read only inside both the box and the sample. In a box of 24 bytes they stand at
    // 8, 16 and 20.
    const std::size_t end = box < size ? box : size;
    for (std::size_t at = 8; at + 4 <= end; at += 4) {
        if (at == 12) continue;  // the minor version, not a brand
        for (const char *brand : k_brands)
            if (std::memcmp(head + at, brand, 4) == 0) return true;
    }
    return false;
}

// The Netpbm kinds stb does not read: plain (text) maps, bitmaps, PAM.
const char *unread_netpbm(const std::uint8_t *head, std::size_t size) {
    if (size < 3 || head[0] != 'P') return nullptr;
    const std::uint8_t kind = head[1], next = head[2];
    // White space must follow the kind, so a word such as "P1x" is not taken for a map.
    if (next != ' ' && next != '\t' && next != '\n' && next != '\r') return nullptr;
    switch (kind) {
    case '1': return "PBM (plain)";
    case '2': return "PGM (plain)";
    case '3': return "PPM (plain)";
    case '4': return "PBM";
    case '7': return "PAM";
    default: return nullptr;
    }
}

// Printable ASCII, the usual white space, and well-formed UTF-8; a sequence
// cut off by the end of the sample still counts.
bool looks_like_text(const std::uint8_t *head, std::size_t size) {
    for (std::size_t i = 0; i < size;) {
        const std::uint8_t c = head[i];
        if (c >= 0x20 && c < 0x7F) {
            ++i;
        } else if (c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            ++i;
        } else if (c >= 0xC2 && c <= 0xF4) {
            // The lead byte gives the sequence's length: 0xE2 starts three bytes, 0xF0 four. 0xC0
            // and 0xC1 are excluded above because they could only start overlong forms.
            const std::size_t length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            for (std::size_t k = 1; k < length && i + k < size; ++k)
                if ((head[i + k] & 0xC0) != 0x80) return false;
            i += length;
        } else {
            // A zero or other control byte, 0x7F or a stray continuation byte makes the sample
            // binary.
            return false;
        }
    }
    return true;
}

bool mentions_svg(const std::uint8_t *head, std::size_t size) {
    static const char k_tag[] = "<svg";
    const std::size_t length = sizeof k_tag - 1;
    // Adding to i, instead of subtracting length from size, keeps a sample shorter than the tag
    // from wrapping around.
    for (std::size_t i = 0; i + length <= size; ++i)
        if (std::memcmp(head + i, k_tag, length) == 0) return true;
    return false;
}

}  // namespace

sniffed_format sniff_format(const std::uint8_t *head, std::size_t size) {
    // Must come first: looks_like_text finds nothing wrong with zero bytes and would call an empty
    // file text.
    if (size == 0) return {image_format::empty, ""};
    for (const signature &s : k_signatures) {
        if (!has(head, size, s.offset, s.bytes, s.length)) continue;
        // RIFF also wraps audio and video, so both marks are needed. On a mismatch the search goes
        // on with the other tests.
        if (s.format == image_format::webp && !has(head, size, 0, "RIFF", 4)) continue;
        return {s.format, s.name};
    }
    if (is_heif(head, size)) return {image_format::heif, ""};
    if (size >= 3 && head[0] == 'P' && (head[1] == '5' || head[1] == '6')) return {image_format::library_native, ""};
    if (const char *netpbm = unread_netpbm(head, size)) return {image_format::unsupported, netpbm};
    if (looks_like_text(head, size)) {
        // Only the sample is searched, so an SVG whose tag comes later is reported as plain text;
        // inspect_input refuses it either way.
        if (mentions_svg(head, size)) return {image_format::unsupported, "SVG"};
        return {image_format::text, ""};
    }
    return {image_format::maybe_library, ""};
}

}  // namespace bgrm_tool
