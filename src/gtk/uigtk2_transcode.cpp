// Byte strings made into the UTF-8 that GTK+ shows.
#include "fs/case.hpp"
#include "gtk/gtkglue.hpp"
#include "gtk/uigtk2.hpp"
#include "support/unicode.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace Uigtk2 {

// Each byte is one Windows-1252 character, looked up in the table and written as one to three
// UTF-8 bytes.
std::string transcodeDoc(const std::string& text) {
  const auto& table = windows1252();
  std::string out;
  out.reserve(1024);
  for (unsigned char b : text) {
    const char32_t c = table[b];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes carry 5 and 6 bits: U+00E9 gives 0xC0 + 3 and 0x80 + 0x29, so C3 A9.
      out += static_cast<char>(0xC0 + (c >> 6));
      out += static_cast<char>(0x80 + (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 + (c >> 12));
      out += static_cast<char>(0x80 + ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 + (c & 0x3F));
    }
  }
  return out;
}

// The preference is tested first, so it overrides the Windows rule as well as GLib's filename
// encoding.
std::string transcodeFilename(const std::string& name) {
  if (Prefs::read(Case::unicodeEnc())) return Unicode::protect(name);
  // 8-bit names on Windows are taken to be Windows-1252.
  if (Util::osKind() == Util::OsKind::Win32) return transcodeDoc(name);
  gsize written = 0;
  Gtkglue::Error error;
  Gtkglue::Chars utf8(
      g_filename_to_utf8(name.data(), static_cast<gssize>(name.size()), nullptr, &written, error.out()));
  // A name that GLib cannot convert still yields a string, through the same fallback as the
  // preference.
  if (error || !utf8) return Unicode::protect(name);
  return utf8.str(written);
}

// Same scheme as transcodeFilename, but from the locale's encoding and with no Windows case.
std::string transcode(const std::string& text) {
  if (Prefs::read(Case::unicodeEnc())) return Unicode::protect(text);
  gsize written = 0;
  Gtkglue::Error error;
  Gtkglue::Chars utf8(g_locale_to_utf8(text.data(), static_cast<gssize>(text.size()), nullptr, &written, error.out()));
  if (error || !utf8) return Unicode::protect(text);
  return utf8.str(written);
}

// Escapes the characters special to markup so that they show literally; it converts no encoding.
std::string escapeMarkup(const std::string& text) {
  Gtkglue::Chars escaped(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
  return escaped.str();
}

}  // namespace Uigtk2
