// The images: their XPM layout, and that GDK reads every one of them.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtk/pixmaps.hpp"
#include "gtk/uigtk2.hpp"

namespace {

// The last two strings are the colour lines expected in the image; their first character is the
// one used in the rows.
struct Shape {
  const char* name;
  Pixmaps::Xpm xpm;
  int width;
  std::string transparent;
  std::string ink;
};

std::vector<Shape> shapes() {
  return {
      {"copyAB", Pixmaps::copyAB("00dd00"), 28, ". c None", "# c #00dd00"},
      {"copyBA", Pixmaps::copyBA("ff9303"), 28, ". c None", "# c #ff9303"},
      {"mergeLogo", Pixmaps::mergeLogo("8888FF"), 28, ". c None", "# c #8888FF"},
      {"ignore", Pixmaps::ignore("ff2040"), 20, "  c None", "* c #ff2040"},
      {"success", Pixmaps::success(), 20, "  c None", "o c #00dd00"},
      {"failure", Pixmaps::failure(), 20, "  c None", "o c #ff0000"},
  };
}

TEST(PixmapsTest, XpmImagesHaveTheirLayoutAndLoad) {
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    // One header line, two colour lines and 14 rows make 17.
    ASSERT_EQ(s.xpm.size(), 17u);
    char header[64];
    // XPM's header gives width, height, number of colours and characters per pixel; the padding is
    // part of what is checked.
    std::snprintf(header, sizeof header, "%6d%6d%9d%13d", s.width, 14, 2, 1);
    EXPECT_EQ(s.xpm[0], header);
    EXPECT_EQ(s.xpm[1], s.transparent);
    EXPECT_EQ(s.xpm[2], s.ink);
    const char transparent = s.transparent[0], ink = s.ink[0];
    bool drawn = false;
    for (std::size_t i = 3; i < s.xpm.size(); i++) {
      EXPECT_EQ(s.xpm[i].size(), static_cast<std::size_t>(s.width)) << "row " << i - 3;
      for (char c : s.xpm[i]) {
        EXPECT_TRUE(c == transparent || c == ink) << "row " << i - 3;
        drawn = drawn || c == ink;
      }
    }
    EXPECT_TRUE(drawn);

    // The pointers borrow from s.xpm, which must outlive the call.
    std::vector<const char*> lines;
    for (const auto& l : s.xpm) lines.push_back(l.c_str());
    GdkPixbuf* pb = gdk_pixbuf_new_from_xpm_data(lines.data());
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pb), s.width);
    EXPECT_EQ(gdk_pixbuf_get_height(pb), 14);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pb));
    g_object_unref(pb);
  }
}

TEST(PixmapsTest, ArrowsPointOppositeWays) {
  const auto ab = Pixmaps::copyAB("00dd00"), ba = Pixmaps::copyBA("00dd00");
  EXPECT_NE(ab, ba);
  // Rows start after the three header lines. Reversing a row mirrors it, so "#.." would become
  // "..#".
  for (std::size_t i = 3; i < ab.size(); i++) {
    std::string r = ab[i];
    std::reverse(r.begin(), r.end());
    EXPECT_EQ(r, ba[i]);
  }
}

TEST(PixmapsTest, CursorAndIcon) {
  const auto& bits = Pixmaps::busyCursorBits();
  // A row takes 4 bytes, 32 pixels, and the lowest bit is the leftmost pixel. Pixel (2, 2) is bit
  // 2 of byte 8.
  auto bit = [&](int x, int y) { return (bits[y * 4 + x / 8] >> (x % 8)) & 1; };
  EXPECT_EQ(bit(2, 2), 1);  // the tip, the hot spot
  EXPECT_EQ(bit(1, 2), 0);
  EXPECT_EQ(bit(2, 1), 0);

  Uigtk2::init();
  GdkPixbuf* icon = Uigtk2::icon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 48);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 48);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(icon), 8);
  const auto& data = Pixmaps::icon();
  int opaque = 0, clear = 0;
  // Each pixel has 4 bytes with alpha last, so the loop begins at 3. Partly transparent pixels
  // count as clear, and both counts must pass 100 so that the icon is neither blank nor a full
  // square.
  for (std::size_t i = 3; i < data.size(); i += 4) (data[i] == 255 ? opaque : clear)++;
  EXPECT_GT(opaque, 100);
  EXPECT_GT(clear, 100);
}

}  // namespace
