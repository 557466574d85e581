// Texts made displayable: the Windows-1252 table, the file-name and message
// conversions with their fall-back, and mark-up escaping.
#include <gtest/gtest.h>

#include <string>

#include "fs/case.hpp"
#include "gtk/uigtk2.hpp"
#include "support/unicode.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace {

class TranscodeTest : public testing::Test {
 protected:
  void SetUp() override { Uigtk2::init(); }
  void TearDown() override { Prefs::set(Case::unicodeEnc(), false); }
};

TEST_F(TranscodeTest, DocTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {std::string("a\0b", 3), "a b"},             // NUL shows as a space
      {"\x81", "\xE1\x88\xB4"},                    // undefined: U+1234
      {"\x8D\x8F\x90\x9D", "\xE1\x88\xB4\xE1\x88\xB4\xE1\x88\xB4\xE1\x88\xB4"},
      {"\x97", "\xE2\x80\x94"},                    // em dash
      {"\x80", "\xE2\x82\xAC"},                    // euro sign
      {"\x85\x92\x96", "\xE2\x80\xA6\xE2\x80\x99\xE2\x80\x93"},
      {"\xE9", "\xC3\xA9"},                        // Latin-1 range: same code point
      {"\xA0\xFF", "\xC2\xA0\xC3\xBF"},
      {"plain ASCII\n", "plain ASCII\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Uigtk2::transcodeDoc(c.in), c.out) << c.in;
  // A long text grows past the first buffer.
  EXPECT_EQ(Uigtk2::transcodeDoc(std::string(3000, '\x97')).size(), 9000u);
}

TEST_F(TranscodeTest, FilenamesAndMessages) {
  const std::string latin1 = "caf\xE9";  // not UTF-8
  const std::string utf8 = "caf\xC3\xA9";
  // Names GLib cannot convert fall back to the protected form.
  EXPECT_EQ(Uigtk2::transcodeFilename(utf8), utf8);
  EXPECT_EQ(Uigtk2::transcodeFilename(latin1), Unicode::protect(latin1));
  EXPECT_EQ(Uigtk2::transcodeFilename(std::string("a\0b", 3)), "a b");
  EXPECT_EQ(Uigtk2::transcode(latin1), Unicode::protect(latin1));
  EXPECT_EQ(Uigtk2::transcode("disk full"), "disk full");
  {
    // 8-bit names on Windows are Windows-1252.
    Util::ScopedOsKind win(Util::OsKind::Win32);
    EXPECT_EQ(Uigtk2::transcodeFilename("\x97"), "\xE2\x80\x94");
  }
  Prefs::set(Case::unicodeEnc(), true);
  EXPECT_EQ(Uigtk2::transcodeFilename("\x97"), Unicode::protect("\x97"));
  EXPECT_EQ(Uigtk2::transcode("\x97"), Unicode::protect("\x97"));
}

TEST_F(TranscodeTest, MarkupIsEscaped) {
  EXPECT_EQ(Uigtk2::escapeMarkup("a <b> & 'c' \"d\""), "a &lt;b&gt; &amp; &apos;c&apos; &quot;d&quot;");
  EXPECT_EQ(Uigtk2::primaryText("<&"), "<span weight=\"bold\" size=\"larger\">&lt;&amp;</span>");
}

}  // namespace
