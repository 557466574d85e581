// A preference's documentation turned into mark-up and rendered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_profiles.hpp"
#include "gtk/widgets.hpp"
#include "gtk/xvfb.hpp"

namespace {

using Pieces = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Checks how a preference's documentation becomes a small mark-up language and then text in a
// widget. Uigtk2::formatDoc rewrites the source notation and escapes special characters,
// Uigtk2::markupPieces splits the result into runs of text with their open tags, and
// Uigtk2::insertMarkup puts such runs into a text view. The first two are tested as plain
// functions on strings. The last test needs a display and drives the pane through the update
// callback that documentPreference returns.
TEST(PrefDocTest, FormatDocRewritesTheNotation) {
  struct Case {
    const char* doc;
    const char* markup;
  };
  // Notation that formatDoc does not handle comes through as written, as with \bf or a \verb that
  // lacks its closing bar. Line breaks and the blanks after them collapse to one space, while \par
  // gives a real newline.
  const Case cases[] = {
      {"Use \\verb|-batch| here", "Use <tt>-batch</tt> here"},
      {"a {\\em word} b", "a <i>word</i> b"},
      {"{\\tt code}", "<tt>code</tt>"},
      {"{\\bf bold}", "{\\bf bold}"},
      {"one\\par   two", "one\ntwo"},
      {"one\n   two", "one two"},
      {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
      {"<b>x</b> 'q' \"d\"", "&lt;b&gt;x&lt;/b&gt; &apos;q&apos; &quot;d&quot;"},
      {"\\ARG{\\$VERSION}", "<tt>$VERSION</tt>"},
      {"see \\sectionref{prefs}{Preferences}.", "see Section 'Preferences'."},
      {"a---b", "a\xE2\x80\x94" "b"},
      {"\\texttt{x} \\emph{y}", "<tt>x</tt> <i>y</i>"},
      {"file\\_  name", "file_name"},
      {"\\verb|unclosed", "\\verb|unclosed"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Uigtk2::formatDoc(c.doc), c.markup) << c.doc;
}

TEST(PrefDocTest, MarkupPiecesCarryTheOpenElements) {
  EXPECT_EQ(Uigtk2::markupPieces("Use <tt>-batch</tt> now"),
            (Pieces{{"Use ", {}}, {"-batch", {"tt"}}, {" now", {}}}));
  // Entities become their characters; a "<" or "&" that forms no token is text.
  EXPECT_EQ(Uigtk2::markupPieces("&lt;b&gt; &amp; &apos;&quot; &nope; a<1 &x"),
            (Pieces{{"<", {}}, {"b", {}}, {">", {}}, {" ", {}}, {"&", {}}, {" ", {}}, {"'", {}}, {"\"", {}},
                    {" ", {}}, {" a<1 &x", {}}}));
  // Any closing tag ends the innermost element; unknown names still nest.
  EXPECT_EQ(Uigtk2::markupPieces("<i>a<tt>b</i>c</tt>d<zz>e</zz>"),
            (Pieces{{"a", {"i"}}, {"b", {"i", "tt"}}, {"c", {"i"}}, {"d", {}}, {"e", {"zz"}}}));
  // What the documentation writes comes back as written.
  const std::string doc = "x < y & <b>z</b>";
  // Joining the pieces undoes the escaping: "<" becomes "&lt;" in formatDoc and "<" again in
  // markupPieces, so the literal <b> in the input must not be taken for a tag.
  std::string back;
  for (const auto& [t, tags] : Uigtk2::markupPieces(Uigtk2::formatDoc(doc))) back += t;
  EXPECT_EQ(back, doc);
}

class PrefDocGuiTest : public testing::Test {
 protected:
  void SetUp() override { ZINTRA_NEED_DISPLAY(); }
};

std::string bufferText(GtkTextView* v) { return TestSupport::textOf(GTK_WIDGET(v)); }

TEST_F(PrefDocGuiTest, ThePaneShowsTheSelectedPreferenceAndEmptiesWithoutOne) {
  // Taking over the floating reference keeps the box alive without a parent window; the destroy
  // and unref at the end release it.
  GtkWidget* box = g_object_ref_sink(gtk_vbox_new(FALSE, 0));
  auto update = Uigtk2::documentPreference([&](GtkWidget* w) { gtk_box_pack_start(GTK_BOX(box), w, TRUE, TRUE, 0); });
  auto labels = TestSupport::widgetsOf(box, GTK_TYPE_LABEL);
  GtkWidget* table = TestSupport::widgetsOf(box, GTK_TYPE_TABLE).at(0);
  GtkTextView* view = GTK_TEXT_VIEW(TestSupport::widgetsOf(box, GTK_TYPE_TEXT_VIEW).at(0));
  // Checked before labels[2] is read, since the summary is found by its position among the pane's
  // labels.
  ASSERT_EQ(labels.size(), 4u);
  GtkLabel* summary = GTK_LABEL(labels[2]);
  EXPECT_FALSE(TestSupport::sensitive(table));

  update(std::string("batch"));
  EXPECT_TRUE(TestSupport::sensitive(table));
  const auto d = Prefs::documentation("batch");
  ASSERT_FALSE(d.summary.empty());
  std::string want = d.summary;
  // The pane shows the summary with a capital first letter; the assertion above makes sure there
  // is a letter to change.
  want[0] = static_cast<char>(std::toupper(want[0]));
  EXPECT_EQ(gtk_label_get_text(summary), want);
  std::string plain;
  for (const auto& [t, tags] : Uigtk2::markupPieces(Uigtk2::formatDoc(d.doc))) plain += t;
  EXPECT_EQ(bufferText(view), plain);

  // The monospace tag lies over the code and only there.
  Uigtk2::insertMarkup({{"tt", gtk_text_buffer_create_tag(gtk_text_view_get_buffer(view), nullptr, "family",
                                                           "monospace", nullptr)}},
                       view, "Use <tt>-batch</tt> now");
  // The new text stands alone, so insertMarkup replaces what the buffer held.
  EXPECT_EQ(bufferText(view), "Use -batch now");
  GtkTextIter it;
  // Offset 5 is the "b" of "-batch", inside the tagged run; offset 1, the "s" of "Use", lies
  // outside it.
  gtk_text_buffer_get_iter_at_offset(gtk_text_view_get_buffer(view), &it, 5);
  // The caller owns the returned list, though not the tags in it, so only the list is freed.
  GSList* on = gtk_text_iter_get_tags(&it);
  EXPECT_EQ(g_slist_length(on), 1u);
  g_slist_free(on);
  gtk_text_buffer_get_iter_at_offset(gtk_text_view_get_buffer(view), &it, 1);
  on = gtk_text_iter_get_tags(&it);
  EXPECT_EQ(g_slist_length(on), 0u);
  g_slist_free(on);

  update(std::nullopt);
  EXPECT_FALSE(TestSupport::sensitive(table));
  EXPECT_STREQ(gtk_label_get_text(summary), "");
  EXPECT_EQ(bufferText(view), "");
  gtk_widget_destroy(box);
  g_object_unref(box);
}

}  // namespace
