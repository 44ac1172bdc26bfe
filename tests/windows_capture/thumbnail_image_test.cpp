// The triangle resampling on small pictures whose right answer is known.
#include <gtest/gtest.h>

#include <random>

#include "plain_resample.hpp"
#include "windows_capture/thumbnail_image.hpp"

namespace kelvane {
namespace {

std::vector<std::uint8_t> grey_row(const std::vector<int>& levels) {
  std::vector<std::uint8_t> rgb;
  for (int level : levels) rgb.insert(rgb.end(), 3, static_cast<std::uint8_t>(level));
  return rgb;
}

std::vector<int> red_channel(const std::vector<std::uint8_t>& rgb) {
  std::vector<int> levels;
  for (std::size_t at = 0; at < rgb.size(); at += 3) levels.push_back(rgb[at]);
  return levels;
}

TEST(TriangleResample, OneColourStaysExactlyThatColourAtAnyScale) {
  struct Case {
    int width, height, out_width, out_height;
  };
  for (const Case& c : {Case{1920, 1080, 320, 180}, Case{7, 3, 320, 180}, Case{1, 1, 320, 180}, Case{333, 1, 320, 180},
                        Case{16384, 2, 320, 180}}) {
    std::vector<std::uint8_t> rgb;
    for (int pixel = 0; pixel < c.width * c.height; ++pixel) rgb.insert(rgb.end(), {201, 37, 99});
    std::vector<std::uint8_t> out = resample_triangle(rgb, c.width, c.height, c.out_width, c.out_height);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.out_width) * c.out_height * 3);
    for (std::size_t at = 0; at < out.size(); at += 3) {
      ASSERT_EQ((std::vector<int>{out[at], out[at + 1], out[at + 2]}), (std::vector<int>{201, 37, 99}))
          << c.width << "x" << c.height << " at " << at / 3;
    }
  }
}

TEST(TriangleResample, StretchingBlendsNeighboursLinearly) {
  // Two pixels stretched to four: the outer ones keep their value, the inner ones blend a quarter and
  // three quarters of the way.
  EXPECT_EQ(red_channel(resample_triangle(grey_row({0, 200}), 2, 1, 4, 1)), (std::vector<int>{0, 50, 150, 200}));
}

TEST(TriangleResample, ShrinkingAveragesOverTheWidenedFilter) {
  // Halving: each output pixel weighs its two own pixels most and their outer neighbours least.
  EXPECT_EQ(red_channel(resample_triangle(grey_row({0, 0, 0, 0, 240, 240, 240, 240}), 8, 1, 4, 1)),
            (std::vector<int>{0, 30, 210, 240}));
}

TEST(TriangleResample, SameSizeIsTheSamePicture) {
  std::vector<std::uint8_t> rgb;
  for (int pixel = 0; pixel < 6 * 4; ++pixel) rgb.insert(rgb.end(), {static_cast<std::uint8_t>(pixel * 10), 0, 255});
  EXPECT_EQ(resample_triangle(rgb, 6, 4, 6, 4), rgb);
}

// Seeded noise over every size class the listing meets (shrinking by a whole or an odd factor, stretching,
// one row or column, the widest picture captured), packed as RGB and as the capture's 4-byte pixels with noise
// in the unused byte: the same bytes as the plain channel-by-channel arithmetic, to the bit.
TEST(TriangleResample, GivesThePlainArithmeticsBytesFromEitherPixelLayout) {
  struct Case {
    int width, height;
  };
  const Case cases[] = {{1920, 1080}, {2560, 1440}, {333, 211}, {641, 1}, {1, 719}, {7, 3}, {320, 181}, {16384, 2}};
  std::mt19937 random(20261216);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const std::size_t pixels = static_cast<std::size_t>(c.width) * c.height;
    std::vector<std::uint8_t> rgb(pixels * 3);
    std::vector<std::uint8_t> bgra(pixels * 4);
    for (std::size_t p = 0; p < pixels; ++p) {
      const std::uint32_t noise = random();
      bgra[p * 4 + 0] = rgb[p * 3 + 2] = static_cast<std::uint8_t>(noise);
      bgra[p * 4 + 1] = rgb[p * 3 + 1] = static_cast<std::uint8_t>(noise >> 8);
      bgra[p * 4 + 2] = rgb[p * 3 + 0] = static_cast<std::uint8_t>(noise >> 16);
      bgra[p * 4 + 3] = static_cast<std::uint8_t>(noise >> 24);
    }
    const std::vector<std::uint8_t> expected = testing::plain_resample_triangle(rgb, c.width, c.height, 320, 180);
    EXPECT_TRUE(resample_triangle(rgb, c.width, c.height, 320, 180) == expected);
    EXPECT_TRUE(resample_triangle_bgra(bgra.data(), c.width, c.height, 320, 180) == expected);
  }
}

}  // namespace
}  // namespace kelvane
