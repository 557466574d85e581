// Strings: the built-in manual that -doc prints (and the graphical
// interface shows).
//
// Seventeen sections in a fixed order, each with a short name (empty for the
// sections that "-doc topics" does not list), a title and a text.  Every
// text but the first starts with its title line; the first is the
// program's name and version.  The last section, "Junk", is never printed.
// The reference section lists every visible preference of the registry as
// it stands when the manual is asked for, so call it after initModules.
#pragma once

#include <string>
#include <vector>

namespace Strings {

struct Section {
  std::string name;
  std::string title;
  std::string text;
};

std::vector<Section> manualSections();

// A preference's documentation as plain text: the markup of the
// documentation texts (\verb|x|, \texttt{x}, \ARG{x}, {\tt x}, {\em x},
// \sectionref{key}{title}) reduced to its words.
std::string docToPlain(const std::string& doc);

}  // namespace Strings
