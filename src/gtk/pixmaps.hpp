// Pixmaps: the images of the graphical interface, as plain data.
//
// The XPM images (XPM 3 layout: a header line, one line per colour, one
// string per pixel row; two colours, one character a pixel, the first
// colour transparent) are for the action and status columns of the item
// list; the coloured ones take the colour as six hexadecimal digits without
// "#".  The cursor bitmap and the icon are turned into a cursor and a
// pixbuf by their users; nothing here touches GTK+.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Pixmaps {

using Xpm = std::vector<std::string>;

// 28 x 14, "#" on ".": an arrow pointing right (left replica to right).
Xpm copyAB(const std::string& colour);
// 28 x 14, "#" on ".": an arrow pointing left.
Xpm copyBA(const std::string& colour);
// 28 x 14, "#" on ".": a letter M with double strokes (merge).
Xpm mergeLogo(const std::string& colour);
// 20 x 14, "*" on " ": a question mark (left alone, or a conflict).
Xpm ignore(const std::string& colour);

// 20 x 14 in #00dd00: a check mark (propagated).
const Xpm& success();
// 20 x 14 in #ff0000: a cross (failed).
const Xpm& failure();

// The busy cursor: 32 x 32, one bit a pixel, rows of 4 bytes, least
// significant bit first; an arrow whose tip is at (2, 2) with a small
// hourglass beside it.  It serves as its own mask.
constexpr int cursorSize = 32;
const std::array<std::uint8_t, 128>& busyCursorBits();

// The program icon: 48 x 48, RGBA with 8 bits a sample, rows top to bottom;
// two upward arrows from yellow to red on a transparent background.
constexpr int iconSize = 48;
const std::array<std::uint8_t, 48 * 48 * 4>& icon();

}  // namespace Pixmaps
