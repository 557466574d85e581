// The windows of longer texts: the manual, text windows, the question with
// details, the summary, and the wait message.
#include <memory>

#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_impl.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "ui/strings.hpp"
#include "ui/uicommon.hpp"
#include "zbase/trace.hpp"

namespace Uigtk2 {

// Leaves out sections lacking a name or a title, so a place in the menu can differ from an index
// into the input: sections holds the indices, current the place. For the names "a", "" and "b",
// all with titles, and name "b", sections is {0, 2} and current is 1.
DocMenu docMenu(const std::vector<std::pair<std::string, std::string>>& namesAndTitles, const std::string& name) {
  DocMenu m;
  for (std::size_t i = 0; i < namesAndTitles.size(); i++) {
    const auto& [n, t] = namesAndTitles[i];
    if (n.empty() || t.empty()) continue;
    if (n == name) m.current = static_cast<int>(m.sections.size());
    m.sections.push_back(i);
  }
  return m;
}

namespace {

void closeOnResponse(GtkWidget* d) {
  Gtkglue::connect<void(GtkDialog*, gint)>(d, "response", [](GtkDialog* self, gint) {
    gtk_widget_destroy(GTK_WIDGET(self));
  });
}

GtkWidget* closableDialog(const std::string& title) {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  GtkWidget* close = gtk_dialog_add_button(GTK_DIALOG(d), "gtk-close", GTK_RESPONSE_CLOSE);
  // GTK+ lets a widget become the default only if it has this flag, so the flag comes before the
  // grab.
  GTK_WIDGET_SET_FLAGS(close, GTK_CAN_DEFAULT);
  gtk_widget_grab_default(close);
  // Closing it with the window manager gives a response too.
  closeOnResponse(d);
  return d;
}


}  // namespace

GtkWidget* documentation(const std::string& section) {
  // Shared, because the menu handlers below read the sections after this function has returned;
  // text is shared for the same reason.
  const auto sections = std::make_shared<const std::vector<Strings::Section>>(Strings::manualSections());
  std::vector<std::pair<std::string, std::string>> namesAndTitles;
  std::string body;
  bool found = false;
  for (const auto& s : *sections) {
    namesAndTitles.emplace_back(s.name, s.title);
    if (!found && s.name == section) {
      body = s.text;
      found = true;
    }
  }
  // An unknown name falls back to the first section; with no sections at all the pane starts
  // empty.
  if (!found && !sections->empty()) body = sections->front().text;

  GtkWidget* d = closableDialog("Documentation");
  GtkBox* vbox = GTK_BOX(GTK_DIALOG(d)->vbox);
  GtkWidget* row = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(vbox, row, FALSE, FALSE, 2);
  GtkWidget* option = gtk_option_menu_new();
  gtk_box_pack_start(GTK_BOX(row), option, TRUE, FALSE, 0);
  auto text = std::make_shared<scrolled_text>(
      false, 80, 20, [vbox](GtkWidget* w) { gtk_box_pack_start(vbox, w, TRUE, TRUE, 0); });
  text->insert(transcodeDoc(body));

  const DocMenu m = docMenu(namesAndTitles, section);
  GtkWidget* menu = gtk_menu_new();
  for (std::size_t i : m.sections) {
    GtkWidget* item = gtk_menu_item_new_with_label((*sections)[i].title.c_str());
    // Here i is an index into the full list of sections, not the place in the menu.
    Gtkglue::connect<void(GtkMenuItem*)>(item, "activate", [text, sections, i](GtkMenuItem*) {
      text->insert(transcodeDoc((*sections)[i].text));
    });
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_option_menu_set_menu(GTK_OPTION_MENU(option), menu);
  // The history applies to the attached menu, so this must follow gtk_option_menu_set_menu.
  gtk_option_menu_set_history(GTK_OPTION_MENU(option), static_cast<guint>(m.current));
  gtk_widget_show_all(d);
  return d;
}

GtkWidget* messageBox(const std::string& title, const std::string& text) {
  // Callers convert the title for display already; converting it again
  // would mangle a title that is not ASCII.
  GtkWidget* d = closableDialog(title);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  GtkBox* vbox = GTK_BOX(GTK_DIALOG(d)->vbox);
  // This object is only a handle: it ends with the call, while the widgets it made live on in the
  // dialog. The dialog is returned without waiting for it to close.
  scrolled_text t(false, 80, 20, [vbox](GtkWidget* w) { gtk_box_pack_start(vbox, w, TRUE, TRUE, 0); });
  t.insert(text);
  gtk_widget_show_all(d);
  return d;
}

namespace {

// Not GTK_RESPONSE_HELP: the dialog would move that button to the far side.
constexpr gint kDetailsResponse = 1;

// The modal, non-growing dialog of a question or summary: its label and
// the column beside the image, for more content.
GtkWidget* questionDialog(GtkWindow* parent, const std::string& image, const std::string& title,
                          const std::string& message, GtkWidget** column) {
  GtkWidget* d = detail::messageDialog(parent, image, primaryText(title) + "\n\n" + escapeMarkup(message));
  g_object_set(d, "allow-grow", FALSE, nullptr);
  // The column holding the label (see messageDialog's layout).
  GList* rows = gtk_container_get_children(GTK_CONTAINER(GTK_DIALOG(d)->vbox));
  // The row comes first because messageDialog packs it at the start, while GtkDialog packs its
  // button area at the end. Freeing the lists frees no widgets.
  GtkWidget* row = GTK_WIDGET(rows->data);
  g_list_free(rows);
  // The row holds the image, then the column, so the last child is the one wanted. A widget packed
  // after the column in messageDialog would be taken instead.
  GList* parts = gtk_container_get_children(GTK_CONTAINER(row));
  *column = GTK_WIDGET(g_list_last(parts)->data);
  g_list_free(parts);
  return d;
}

}  // namespace

// Uses its own response handler instead of gtk_dialog_run, which returns on every response,
// because the details button must leave the question open. The call still waits until the dialog
// is destroyed.
bool twoBoxAdvanced(GtkWindow* parent, const std::string& title, const std::string& message,
                    const std::string& details, const std::string& label) {
  GtkWidget* column = nullptr;
  GtkWidget* d = questionDialog(parent, "gtk-dialog-question", title, message, &column);
  gtk_dialog_add_button(GTK_DIALOG(d), "gtk-cancel", GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(d), label.c_str(), kDetailsResponse);
  gtk_dialog_add_button(GTK_DIALOG(d), "gtk-apply", GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
  // Starts as false, so closing the window, which destroys the dialog without setting a result,
  // counts as no.
  auto result = std::make_shared<bool>(false);
  Gtkglue::connect<void(GtkDialog*, gint)>(d, "response", [result, details](GtkDialog* self, gint r) {
    if (r == GTK_RESPONSE_NO) {
      *result = false;
      gtk_widget_destroy(GTK_WIDGET(self));
    } else if (r == GTK_RESPONSE_YES) {
      *result = true;
      gtk_widget_destroy(GTK_WIDGET(self));
    } else if (r == kDetailsResponse) {
      messageBox("Details", details);
    } else if (r == GTK_RESPONSE_DELETE_EVENT) {
      gtk_widget_destroy(GTK_WIDGET(self));
    }
  });
  gtk_widget_show_all(d);
  Gtkglue::runUntilDestroyed(d);
  return *result;
}

void summaryBox(GtkWindow* parent, const std::string& title, const std::string& message,
                const std::function<void(GtkTextView*)>& filler) {
  GtkWidget* column = nullptr;
  GtkWidget* d = questionDialog(parent, "gtk-dialog-info", title, message, &column);
  // Keeps the summary from taking the keyboard focus when it appears.
  g_object_set(d, "focus-on-map", FALSE, nullptr);
  GtkWidget* expander = gtk_expander_new("Show details");
  gtk_expander_set_spacing(GTK_EXPANDER(expander), 12);
  gtk_expander_set_expanded(GTK_EXPANDER(expander), FALSE);
  gtk_box_pack_start(GTK_BOX(column), expander, TRUE, TRUE, 0);
  scrolled_text t(false, 60, 10, [expander](GtkWidget* w) { gtk_container_add(GTK_CONTAINER(expander), w); });
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(t.widget()), GTK_SHADOW_IN);
  // The filler writes straight into the text view, before the dialog is shown; an empty filler
  // leaves the pane blank.
  if (filler) filler(t.text());
  gtk_dialog_add_button(GTK_DIALOG(d), "gtk-ok", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  closeOnResponse(d);
  gtk_widget_show_all(d);
  Gtkglue::runUntilDestroyed(d);
}

void displayWaitMessage() {
  // Before there is a main window, only the status text is set.
  if (GtkWindow* w = toplevelWindow()) make_busy(GTK_WIDGET(w));
  Trace::status(Uicommon::contactingServerMsg());
}

}  // namespace Uigtk2
