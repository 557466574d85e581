// Dialogs: messages, questions, the fatal error and warnings, the text pane
// and the file selector.
#include "gtk/gtkglue.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_impl.hpp"
#include "remote/globals.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Uigtk2 {

namespace detail {

// Builds the common frame but neither adds buttons nor shows it; callers do both. The row goes
// into the vbox first and holds the image, then the column with the label, and questionDialog
// finds the column by exactly that order. The label reads markup as Pango markup, so plain text
// must go through escapeMarkup first.
GtkWidget* messageDialog(GtkWindow* parent, const std::string& image, const std::string& markup) {
  GtkWidget* d = gtk_dialog_new();
  GtkDialog* dialog = GTK_DIALOG(d);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_dialog_set_has_separator(dialog, FALSE);
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(d), parent);
  gtk_container_set_border_width(GTK_CONTAINER(d), 6);
  gtk_box_set_spacing(GTK_BOX(dialog->vbox), 12);

  GtkWidget* row = gtk_hbox_new(FALSE, 12);
  gtk_container_set_border_width(GTK_CONTAINER(row), 6);
  gtk_box_pack_start(GTK_BOX(dialog->vbox), row, TRUE, TRUE, 0);

  GtkWidget* img = gtk_image_new_from_stock(image.c_str(), GTK_ICON_SIZE_DIALOG);
  gtk_misc_set_alignment(GTK_MISC(img), 0.5f, 0.0f);
  gtk_box_pack_start(GTK_BOX(row), img, FALSE, FALSE, 0);

  GtkWidget* column = gtk_vbox_new(FALSE, 12);
  gtk_box_pack_start(GTK_BOX(row), column, TRUE, TRUE, 0);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0f, 0.0f);
  gtk_box_pack_start(GTK_BOX(column), label, FALSE, FALSE, 0);
  return d;
}

}  // namespace detail

// Takes plain text and gives markup. The escaping happens here, so a title with "<" or "&" keeps
// the label's markup whole, and callers must not escape it a second time.
std::string primaryText(const std::string& text) {
  return "<span weight=\"bold\" size=\"larger\">" + escapeMarkup(text) + "</span>";
}

void okBox(GtkWindow* parent, const std::string& title, GtkMessageType type, const std::string& message) {
  // The message is an argument of "%s", not the format itself, so a percent sign in it, as in "50%
  // done", is shown as it stands.
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

// astock is the yes button and bstock the no button. Only a yes response gives true: closing the
// window ends gtk_dialog_run with another response and counts as no, which is also the default
// button.
bool twoBox(GtkWindow* parent, const std::string& title, const std::string& astock, const std::string& bstock,
            const std::string& message, const std::string& kind) {
  GtkWidget* d = detail::messageDialog(parent, kind, primaryText(title) + "\n\n" + escapeMarkup(message));
  gtk_dialog_add_button(GTK_DIALOG(d), bstock.c_str(), GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(d), astock.c_str(), GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
  gtk_widget_show_all(d);
  const gint response = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return response == GTK_RESPONSE_YES;
}

// Logs first, so the message is recorded even when no dialog can be shown. exitWith does not
// return, so the branch without a display never falls through to the dialog; with a display, every
// answer ends in the same exit with status 1.
void fatalError(const std::string& message) {
  Trace::log(message + "\n");
  if (!seams().haveDisplay()) {
    // No display to show it on.
    Util::msg("Fatal error: %s\n", message);
    detail::exitWith(1);
  }
  GtkWidget* d = detail::messageDialog(toplevelWindow(), "gtk-dialog-error",
                                       primaryText("Fatal error") + "\n\n" + escapeMarkup(transcode(message)));
  gtk_dialog_add_button(GTK_DIALOG(d), "gtk-quit", GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
  gtk_widget_show_all(d);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  detail::exitWith(1);
}

void warnBox(GtkWindow* parent, const std::string& title, const std::string& message) {
  const std::string text = transcode(message);
  if (!seams().haveDisplay()) {
    // Before GTK+ runs there is nothing to show it on.
    Util::msg("%s: %s\n", title, message);
    return;
  }
  // Outside batch mode the warning is a question that holds up the run: a true answer goes on, a
  // false one leads to doExit. This path uses the toplevel window and leaves parent unused.
  if (!Prefs::read(Globals::batch())) {
    // The guard lives to the end of this block, so exitQuestion is still true while doExit runs.
    detail::ScopedFlag asking(detail::S().exitQuestion);
    if (!seams().twoBox(toplevelWindow(), title, "gtk-ok", "gtk-quit", text)) doExit();
    return;
  }
  // Batch mode: the run goes on while the warning stays on screen.
  GtkWidget* d = detail::messageDialog(parent, "gtk-dialog-info", primaryText(title) + "\n\n" + escapeMarkup(text));
  gtk_dialog_add_button(GTK_DIALOG(d), "gtk-close", GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE);
  // Nobody waits for this dialog, so its own handler has to destroy it, on any response.
  Gtkglue::connect<void(GtkDialog*, gint)>(d, "response", [](GtkDialog* self, gint) {
    gtk_widget_destroy(GTK_WIDGET(self));
  });
  gtk_widget_show_all(d);
}

// ---------------------------------------------------------------- text pane

scrolled_text::scrolled_text(bool editable, int width, int height, const std::function<void(GtkWidget*)>& packing,
                             bool showIt) {
  scrolled_ = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  if (packing) packing(scrolled_);
  GtkWidget* v = gtk_text_view_new();
  view_ = GTK_TEXT_VIEW(v);
  gtk_text_view_set_wrap_mode(view_, GTK_WRAP_WORD);
  gtk_text_view_set_editable(view_, editable ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(scrolled_), v);
  gtk_widget_show(v);

  PangoContext* context = gtk_widget_get_pango_context(v);
  PangoFontMetrics* metrics = pango_context_get_metrics(context, v->style->font_desc, nullptr);
  const int charWidth = pango_font_metrics_get_approximate_char_width(metrics);
  const int lineHeight = pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics);
  pango_font_metrics_unref(metrics);
  // The metrics are in Pango units, 1024 to a pixel, and are multiplied before they are rounded. A
  // character of 7680 units (7.5 pixels) and width 80 give 600 pixels; rounding the character to 8
  // first would give 640.
  gtk_widget_set_size_request(v, PANGO_PIXELS(charWidth * width), PANGO_PIXELS(lineHeight * height));
  if (showIt) show();
}

// Replaces the whole text rather than adding to it; the manual's menu relies on this to switch
// sections. The length is in bytes, and GTK+ wants UTF-8.
void scrolled_text::insert(const std::string& text) {
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(view_), text.data(), static_cast<gint>(text.size()));
}

void scrolled_text::show() { gtk_widget_show(scrolled_); }

// ---------------------------------------------------------------- file selector

void file_dialog(GtkWindow* parent, const std::string& title, const std::function<void(const std::string&)>& callback,
                 const std::optional<std::string>& filename) {
  // Returns once the selector is destroyed. OK runs callback before that return; cancelling does
  // not run it at all.
  GtkWidget* w = gtk_file_selection_new(title.c_str());
  GtkFileSelection* fs = GTK_FILE_SELECTION(w);
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(w), parent);
  gtk_window_set_modal(GTK_WINDOW(w), TRUE);
  if (filename) gtk_file_selection_set_filename(fs, filename->c_str());
  Gtkglue::connect<void(GtkButton*)>(fs->cancel_button, "clicked", [w](GtkButton*) { gtk_widget_destroy(w); });
  Gtkglue::connect<void(GtkButton*)>(fs->ok_button, "clicked", [w, fs, callback](GtkButton*) {
    // The name is copied while the selector still exists. The selector is then destroyed before
    // callback runs, so callback does not work beneath a modal window.
    const std::string name = gtk_file_selection_get_filename(fs);
    gtk_widget_destroy(w);
    callback(name);
  });
  gtk_widget_show(w);
  Gtkglue::runUntilDestroyed(w);
}

}  // namespace Uigtk2
