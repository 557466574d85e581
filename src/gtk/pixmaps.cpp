/*
 * Turns pictures drawn as text rows into the data the interface shows. Each row table passes
 * through image(), which puts the XPM header and the two colour lines in front of the rows; the
 * cursor table is packed into bits instead, and the icon is computed from geometry. The results
 * that depend on no argument are built on the first call and kept in function-local statics, while
 * those that take a colour are built anew on every call. The row vectors are themselves built
 * during program start-up, so the functions using them must not be called from another file's
 * static initialisers.
 */
#include "gtk/pixmaps.hpp"

#include <algorithm>
#include <cstdio>

namespace Pixmaps {

namespace {

// The four numbers are width, height, number of colours and characters per pixel. The padded
// fields make 6 + 6 + 9 + 13 = 34 characters for these pictures, well inside the buffer.
std::string header(int width, int height) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%6d%6d%9d%13d", width, height, 2, 1);
  return buf;
}

// The size is taken from the first row and the row count, so rows must not be empty and every row
// must have the same length. Fourteen rows give 17 strings: the header, the two colour lines and
// the pixels. colour is pasted in unchecked.
Xpm image(const std::vector<std::string>& rows, char transparent, char ink, const std::string& colour) {
  Xpm x;
  x.push_back(header(static_cast<int>(rows[0].size()), static_cast<int>(rows.size())));
  x.push_back(std::string(1, transparent) + " c None");
  x.push_back(std::string(1, ink) + " c #" + colour);
  x.insert(x.end(), rows.begin(), rows.end());
  return x;
}

// Symmetrical from top to bottom, so reversing each row is enough to make the left arrow. When
// editing a picture, keep to the two characters its caller passes to image(): a third would have
// no colour line.
const std::vector<std::string> arrowRight = {
    "............................",
    "..................#.........",
    "..................##........",
    "..................###.......",
    "..................####......",
    "...####################.....",
    "...#####################....",
    "...#####################....",
    "...####################.....",
    "..................####......",
    "..................###.......",
    "..................##........",
    "..................#.........",
    "............................",
};

const std::vector<std::string> letterM = {
    "............................",
    "......##..........##........",
    "......###........###........",
    "......####......####........",
    "......##.##....##.##........",
    "......##..##..##..##........",
    "......##...####...##........",
    "......##....##....##........",
    "......##..........##........",
    "......##..........##........",
    "......##..........##........",
    "......##..........##........",
    "......##..........##........",
    "............................",
};

const std::vector<std::string> questionMark = {
    "                    ",
    "       *****        ",
    "      **   **       ",
    "     **     **      ",
    "            **      ",
    "           **       ",
    "          **        ",
    "         **         ",
    "         **         ",
    "         **         ",
    "                    ",
    "         **         ",
    "         **         ",
    "                    ",
};

const std::vector<std::string> checkMark = {
    "                    ",
    "                 oo ",
    "                oo  ",
    "               oo   ",
    "              oo    ",
    "             oo     ",
    "  oo        oo      ",
    "   oo      oo       ",
    "    oo    oo        ",
    "     oo  oo         ",
    "      oooo          ",
    "       oo           ",
    "                    ",
    "                    ",
};

const std::vector<std::string> cross = {
    "                    ",
    "   oo         oo    ",
    "    oo       oo     ",
    "     oo     oo      ",
    "      oo   oo       ",
    "       oo oo        ",
    "        ooo         ",
    "       oo oo        ",
    "      oo   oo       ",
    "     oo     oo      ",
    "    oo       oo     ",
    "   oo         oo    ",
    "                    ",
    "                    ",
};

// The busy cursor as a picture: "X" is a set bit.
const char* const cursorRows[cursorSize] = {
    "................................",
    "................................",
    "..X.............................",
    "..XX............................",
    "..XXX...........................",
    "..XXXX..........................",
    "..XXXXX.........................",
    "..XXXXXX........................",
    "..XXXXXXX.......................",
    "..XXXXXXXX......................",
    "..XXXXXXXXX.....................",
    "..XXXXXX........XXXXXXXXXX......",
    "..XXX.XXX.......X........X......",
    "..XX..XXX........X......X.......",
    "..X....XXX........XXXXXX........",
    ".......XXX.........XXXX.........",
    "........XXX.........XX..........",
    "........XXX.........XX..........",
    "...................X..X.........",
    "..................X.XX.X........",
    ".................X.XXXX.X.......",
    "................XXXXXXXXXX......",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
};

}  // namespace

Xpm copyAB(const std::string& colour) { return image(arrowRight, '.', '#', colour); }

// Works on a copy, because arrowRight is shared with copyAB. A pixel in column 3, where the shaft
// starts, moves to column 27 - 3 = 24.
Xpm copyBA(const std::string& colour) {
  std::vector<std::string> rows = arrowRight;
  for (auto& r : rows) std::reverse(r.begin(), r.end());
  return image(rows, '.', '#', colour);
}

Xpm mergeLogo(const std::string& colour) { return image(letterM, '.', '#', colour); }

// With a space as the transparent character, its colour line starts with two spaces: the first is
// the pixel character, the second the separator.
Xpm ignore(const std::string& colour) { return image(questionMark, ' ', '*', colour); }

const Xpm& success() {
  static const Xpm x = image(checkMark, ' ', 'o', "00dd00");
  return x;
}

const Xpm& failure() {
  static const Xpm x = image(cross, ' ', 'o', "ff0000");
  return x;
}

// Row y starts at byte y * 4, and pixel x is bit x % 8 of byte x / 8 in that row. The arrow's tip
// at (2, 2) therefore sets bit 2 of byte 8, the value 4; pixel (31, 31) would be in byte 127, the
// last one.
const std::array<std::uint8_t, 128>& busyCursorBits() {
  static const std::array<std::uint8_t, 128> bits = [] {
    std::array<std::uint8_t, 128> b{};
    for (int y = 0; y < cursorSize; y++)
      for (int x = 0; x < cursorSize; x++)
        if (cursorRows[y][x] == 'X') b[y * 4 + x / 8] |= static_cast<std::uint8_t>(1u << (x % 8));
    return b;
  }();
  return bits;
}

const std::array<std::uint8_t, 48 * 48 * 4>& icon() {
  // Two arrows, each a triangular head over a shaft, coloured from yellow
  // at the top to red at the bottom.
  static const std::array<std::uint8_t, 48 * 48 * 4> data = [] {
    // Zeroed at the start, so pixels skipped below stay transparent.
    std::array<std::uint8_t, 48 * 48 * 4> d{};
    const int centres[2] = {15, 33};
    for (int y = 0; y < iconSize; y++)
      for (int x = 0; x < iconSize; x++) {
        bool inside = false;
        // Each centre is tested with the distance dx from its column. The head widens from 3
        // pixels at y = 4 to 17 at y = 19, where dx may reach 15 / 2 + 1 = 8; the shaft is 7 wide.
        // The heads then cover columns 7 to 23 and 25 to 41, so one empty column keeps them apart.
        for (int c : centres) {
          const int dx = x > c ? x - c : c - x;
          if (y >= 4 && y < 20 && dx <= (y - 4) / 2 + 1) inside = true;  // head
          if (y >= 20 && y < 44 && dx <= 3) inside = true;                // shaft
        }
        std::uint8_t* px = &d[(y * iconSize + x) * 4];
        if (!inside) continue;  // transparent black
        px[0] = 255;
        // Only green varies, falling with y in integer arithmetic: 211 in the top arrow row, y =
        // 4, and 20 in the bottom one, y = 43.
        px[1] = static_cast<std::uint8_t>(230 - (230 * y) / (iconSize - 1));
        px[2] = 0;
        px[3] = 255;
      }
    return d;
  }();
  return data;
}

}  // namespace Pixmaps
