// The manual, text windows, the question with details and the summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gtk/responder.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "gtk/widgets.hpp"
#include "gtk/xvfb.hpp"
#include "ui/strings.hpp"

namespace {

using TestSupport::Answer;
using TestSupport::Responder;

TEST(DocsTest, MenuHoldsNamedTitledSectionsAndStartsOnTheGivenOne) {
  // Each pair is a name and a title. A section needs both to get a menu entry, which leaves
  // indices 0, 3 and 5.
  const std::vector<std::pair<std::string, std::string>> manual = {
      {"about", "About"}, {"", "Overview"}, {"people", ""}, {"tutorial", "Tutorial"}, {"", ""}, {"news", "News"}};
  struct Case {
    const char* name;
    int current;
  };
  // The expected number is a position in the menu, not in the manual: "news" is manual entry 5 but
  // menu entry 2. "people" has no title, so like the empty name it falls back to entry 0.
  for (const Case& c : {Case{"tutorial", 1}, Case{"news", 2}, Case{"about", 0}, Case{"people", 0}, Case{"", 0}}) {
    const auto m = Uigtk2::docMenu(manual, c.name);
    EXPECT_EQ(m.sections, (std::vector<std::size_t>{0, 3, 5}));
    EXPECT_EQ(m.current, c.current) << c.name;
  }
}

// Every widget of type t under w, in order.
void findAll(GtkWidget* w, GType t, std::vector<GtkWidget*>& out) {
  // The widget is tested before its children, and a match does not stop the descent, so an outer
  // match comes before those nested in it.
  if (G_TYPE_CHECK_INSTANCE_TYPE(w, t)) out.push_back(w);
  if (!GTK_IS_CONTAINER(w)) return;
  std::pair<GType, std::vector<GtkWidget*>*> ctx(t, &out);
  // gtk_container_forall visits internal children too, which gtk_container_get_children may leave
  // out. It takes a plain C callback, so the lambda cannot capture and gets the type and the
  // output vector through ctx.
  gtk_container_forall(
      GTK_CONTAINER(w),
      [](GtkWidget* c, gpointer data) {
        auto* p = static_cast<std::pair<GType, std::vector<GtkWidget*>*>*>(data);
        findAll(c, p->first, *p->second);
      },
      &ctx);
}

// Gives null when nothing under w, or w itself, is of type t.
GtkWidget* first(GtkWidget* w, GType t) {
  std::vector<GtkWidget*> all;
  findAll(w, t, all);
  return all.empty() ? nullptr : all.front();
}

using TestSupport::textOf;

std::vector<GtkWidget*> windowsTitled(const std::string& title) {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const gchar* t = gtk_window_get_title(GTK_WINDOW(l->data));
    // An untitled window has a null title, which must be ruled out before the string comparison.
    // Windows that exist but are not mapped do not count.
    if (t && title == t && GTK_WIDGET_MAPPED(GTK_WIDGET(l->data))) out.push_back(GTK_WIDGET(l->data));
  }
  g_list_free(all);
  return out;
}

// Gives up after 300 rounds of 10 ms, about 3 seconds, without saying whether done() came true, so
// a caller that depends on it has to check again afterwards.
void pumpUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 300 && !done(); i++) {
    gtk_main_iteration_do(FALSE);
    g_usleep(10000);
  }
}

class DocsGuiTest : public testing::Test {
 protected:
  void SetUp() override {
    ZINTRA_NEED_DISPLAY();
    Uigtk2::resetForTests();
  }
};

TEST_F(DocsGuiTest, ManualSwitchesSectionsKeepingItsTitle) {
  std::string tutorial, people, overview;
  for (const auto& s : Strings::manualSections()) {
    if (s.name == "tutorial") tutorial = s.text;
    if (s.name == "people") people = s.text;
    if (s.title == "Overview") overview = s.text;
  }
  GtkWidget* d = Uigtk2::documentation("tutorial");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Documentation");
  EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(d)));
  GtkWidget* option = first(d, GTK_TYPE_OPTION_MENU);
  GtkWidget* view = first(d, GTK_TYPE_TEXT_VIEW);
  ASSERT_TRUE(option && view);
  // about, people, lists, status, copying, ack, install, tutorial
  EXPECT_EQ(gtk_option_menu_get_history(GTK_OPTION_MENU(option)), 7);
  EXPECT_EQ(textOf(view), Uigtk2::transcodeDoc(tutorial));

  GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_option_menu_get_menu(GTK_OPTION_MENU(option))));
  EXPECT_EQ(g_list_length(items), 13u);  // the sections with a name and a title
  // Item 1 is "people", counting from 0. The text is then read through the same view pointer, so
  // switching must refill the view and not replace it.
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 1)));
  g_list_free(items);
  EXPECT_EQ(textOf(view), Uigtk2::transcodeDoc(people));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Documentation");
  // The handlers run inside this call, so the window has to be gone at once: no main loop runs
  // before the next check.
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
  EXPECT_TRUE(windowsTitled("Documentation").empty());

  // A section that is not in the menu: its text, the menu on its first item.
  GtkWidget* d2 = Uigtk2::documentation("");
  EXPECT_EQ(gtk_option_menu_get_history(GTK_OPTION_MENU(first(d2, GTK_TYPE_OPTION_MENU))), 0);
  EXPECT_EQ(textOf(first(d2, GTK_TYPE_TEXT_VIEW)), Uigtk2::transcodeDoc(overview));
  gtk_widget_destroy(d2);
}

TEST_F(DocsGuiTest, TextWindowsCloseEitherWay) {
  GtkWidget* a = Uigtk2::messageBox("Errors for file a", "one\ntwo");
  GtkWidget* b = Uigtk2::messageBox("Errors for file a", "three");
  EXPECT_EQ(textOf(first(a, GTK_TYPE_TEXT_VIEW)), "one\ntwo");
  EXPECT_EQ(windowsTitled("Errors for file a").size(), 2u);
  // One at a time: XTest clicks land on whichever window is on top.
  {
    Responder r(Answer::Close);
    // Waits for the answer and for its effect, since the count of windows is what the next block
    // builds on.
    pumpUntil([&] { return r.answered() == 1 && windowsTitled("Errors for file a").size() == 1; });
    EXPECT_EQ(windowsTitled("Errors for file a").size(), 1u);
  }
  {
    Responder r(Answer::Click, "gtk-close");
    pumpUntil([&] { return r.answered() == 1 && windowsTitled("Errors for file a").empty(); });
  }
  EXPECT_TRUE(windowsTitled("Errors for file a").empty());
  (void)b;
}

TEST_F(DocsGuiTest, QuestionOffersDetailsAndEnterSaysNo) {
  GtkWidget* question = nullptr;
  size_t detailsSeen = 0;
  {
  // Must exist before twoBoxAdvanced is called, because that call returns only once the question
  // is answered. The callback runs while it waits.
  Responder r(Answer::Return, "", "", [&](const TestSupport::DialogView& v) {
    // The detail windows opened below are dialogs as well. This keeps the callback to the modal
    // question, and to one pass over it.
    if (question || !v.modal) return;
    EXPECT_EQ(v.buttons, (std::vector<std::string>{"gtk-cancel", "View details...", "gtk-apply"}));
    EXPECT_EQ(v.labels.front(), "Merge <&> done\n\nDo you want to commit the changes to the replicas ?");
    for (GtkWidget* d : TestSupport::shownDialogs())
      if (gtk_window_get_modal(GTK_WINDOW(d))) question = d;
    // A failed ASSERT leaves only this lambda, not the test.
    ASSERT_TRUE(question);
    std::vector<GtkWidget*> buttons;
    findAll(question, GTK_TYPE_BUTTON, buttons);
    for (GtkWidget* b : buttons)
      if (std::string(gtk_button_get_label(GTK_BUTTON(b))) == "View details...") {
        gtk_button_clicked(GTK_BUTTON(b));
        gtk_button_clicked(GTK_BUTTON(b));
      }
    // Counted here, while the question is still open, because the responder goes on to close these
    // windows.
    detailsSeen = windowsTitled("Details").size();
  });
  const bool yes = Uigtk2::twoBoxAdvanced(nullptr, "Merge <&> done",
                                          "Do you want to commit the changes to the replicas ?", "merge report",
                                          "View details...");
  EXPECT_FALSE(yes);
  // The title holds markup characters on purpose: the label seen above must show "<&>" literally.
  EXPECT_EQ(detailsSeen, 2u);  // two windows, and the question stayed open
  // The responder closes the detail windows too.
  pumpUntil([&] { return windowsTitled("Details").empty(); });
  }

  // Answer::None leaves the answering to the callback, which clicks the button itself.
  Responder apply(Answer::None, "", "", [](const TestSupport::DialogView&) {
    for (GtkWidget* d : TestSupport::shownDialogs()) {
      std::vector<GtkWidget*> buttons;
      findAll(d, GTK_TYPE_BUTTON, buttons);
      for (GtkWidget* b : buttons)
        if (std::string(gtk_button_get_label(GTK_BUTTON(b))) == "gtk-apply") {
          // After this click the buttons collected above are gone with their dialog, so both loops
          // must be left at once.
          gtk_button_clicked(GTK_BUTTON(b));  // destroys the dialog
          return;
        }
    }
  });
  EXPECT_TRUE(Uigtk2::twoBoxAdvanced(nullptr, "t", "m", "d", "View details..."));
}

TEST_F(DocsGuiTest, SummaryDetailsAreCollapsedAndFilled) {
  bool collapsed = false;
  std::string details;
  const char* keep = std::getenv("ZINTRA_GUI_SCREENSHOTS");
  Responder r(Answer::Return, "", keep ? std::string(keep) + "/summary.png" : "",
              [&](const TestSupport::DialogView& v) {
                EXPECT_EQ(v.labels.front(), "Synchronization <complete>\n\n1 item & more");
                for (GtkWidget* d : TestSupport::shownDialogs()) {
                  GtkWidget* e = first(d, GTK_TYPE_EXPANDER);
                  if (!e) continue;
                  // State and text are copied out while the dialog is up, since the widgets cannot
                  // be read once summaryBox has returned. The text view is found even though the
                  // expander is closed.
                  collapsed = !gtk_expander_get_expanded(GTK_EXPANDER(e));
                  details = textOf(first(e, GTK_TYPE_TEXT_VIEW));
                }
              });
  Uigtk2::summaryBox(nullptr, "Synchronization <complete>", "1 item & more", [](GtkTextView* v) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(v), "failed: a/b", -1);
  });
  EXPECT_EQ(r.answered(), 1);
  EXPECT_TRUE(collapsed);
  EXPECT_EQ(details, "failed: a/b");
  EXPECT_EQ(r.seen().buttons, std::vector<std::string>{"gtk-ok"});
}

}  // namespace
