// SPDX-License-Identifier: MIT
#include "check_picture.h"

#include <algorithm>
#include <cmath>

namespace bgrm_tool {

namespace {

struct colour {
    float r, g, b;
};

// An ellipse; a point's "reach" is 1 on its outline, below 1 inside.
struct ellipse {
    float cx, cy, rx, ry;
    float reach(float x, float y) const {
        const float dx = (x - cx) / rx, dy = (y - cy) / ry;
        return std::sqrt(dx * dx + dy * dy);
    }
};

// How far inside (below 1) or outside (above 1) the shapes a pixel lies, as
// a share of each shape's own size: object below k_core, ground above
// k_clear.
constexpr float k_core = 0.8f;
constexpr float k_clear = 1.3f;

const colour k_ground{205, 207, 212};

// A ball lit from the upper left (shaded, so that it reads as a thing, not a
// hole), left of the middle and below it.
const ellipse k_ball{100, 170, 60, 60};
const colour k_ball_colour{240, 130, 40};

// A head over shoulders: skin, dark hair on top, a blue shirt cut by the
// bottom edge.
const ellipse k_head{105, 120, 42, 54};
const ellipse k_hair{105, 100, 46, 42};
const ellipse k_shoulders{105, 330, 95, 105};
const colour k_skin{224, 172, 140};
const colour k_hair_colour{60, 42, 30};
const colour k_shirt{40, 70, 150};

uint8_t to_byte(float v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

void put(drawn_picture &picture, int x, int y, colour c, float light) {
    uint8_t *p = &picture.rgb[3 * (std::size_t(y) * k_check_side + std::size_t(x))];
    p[0] = to_byte(c.r * light);
    p[1] = to_byte(c.g * light);
    p[2] = to_byte(c.b * light);
}

float ball_light(float x, float y) {
    const float nx = (x - k_ball.cx) / k_ball.rx, ny = (y - k_ball.cy) / k_ball.ry;
    const float nz = std::sqrt(std::max(0.0f, 1 - nx * nx - ny * ny));
    return std::clamp(0.35f + 0.65f * (-0.4f * nx - 0.5f * ny + 0.77f * nz), 0.0f, 1.0f);
}

check_region region_of(float reach) {
    if (reach < k_core) return check_region::object;
    if (reach > k_clear) return check_region::ground;
    return check_region::edge;
}

void draw_ball(drawn_picture &picture, int x, int y, float px, float py) {
    const float reach = k_ball.reach(px, py);
    put(picture, x, y, reach < 1 ? k_ball_colour : k_ground, reach < 1 ? ball_light(px, py) : 1.0f);
    picture.regions[std::size_t(y) * k_check_side + std::size_t(x)] = region_of(reach);
}

void draw_portrait(drawn_picture &picture, int x, int y, float px, float py) {
    const float head = k_head.reach(px, py), hair = k_hair.reach(px, py), body = k_shoulders.reach(px, py);
    // Hair covers the top half of the head only.
    const bool in_hair = hair < 1 && py < k_head.cy - 0.35f * k_head.ry;
    colour c = k_ground;
    if (body < 1) c = k_shirt;
    if (head < 1) c = k_skin;
    if (in_hair) c = k_hair_colour;
    put(picture, x, y, c, 1.0f);
    const float reach = std::min({head, hair, body});
    picture.regions[std::size_t(y) * k_check_side + std::size_t(x)] = region_of(reach);
}

}  // namespace

drawn_picture draw_check_picture(check_picture kind, bool mirrored) {
    drawn_picture picture;
    picture.rgb.resize(std::size_t(3) * k_check_side * k_check_side);
    picture.regions.resize(std::size_t(k_check_side) * k_check_side);
    for (int y = 0; y < k_check_side; ++y)
        for (int x = 0; x < k_check_side; ++x) {
            // The pixel's centre, in the picture as drawn before any mirroring.
            const float px = (mirrored ? k_check_side - 1 - x : x) + 0.5f, py = y + 0.5f;
            if (kind == check_picture::portrait)
                draw_portrait(picture, x, y, px, py);
            else
                draw_ball(picture, x, y, px, py);
        }
    return picture;
}

}  // namespace bgrm_tool
