// Test fixture: the widgets inside a window, found by kind or label, for
// tests that work a dialog as a person would.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace TestSupport {

// Every widget of the type under root (root included), in container order.
std::vector<GtkWidget*> widgetsOf(GtkWidget* root, GType type);
// The button whose label (a stock id or mnemonic text) is label; fails the
// test when there is none.
GtkWidget* buttonOf(GtkWidget* root, const std::string& label);
bool sensitive(GtkWidget* w);
// The one dialog shown with that title, or null.
GtkWidget* dialogTitled(const std::string& title);
// The texts of a column of a tree model, in order.
std::vector<std::string> columnOf(GtkTreeModel* m, int column);
// The indices of a tree view's selected rows.
std::vector<int> selectedRows(GtkTreeView* v);
void selectRow(GtkTreeView* v, int row);
// Selects the first row whose text in column is text; false when none is.
bool selectRowOf(GtkTreeView* v, int column, const std::string& text);
// The first tree view under root (at() throws when there is none).
GtkTreeView* listOf(GtkWidget* root);
// The whole text of a text view.
std::string textOf(GtkWidget* textView);
// Runs the main loop until pending events are handled.
void settle();

}  // namespace TestSupport

namespace TestSupport {

// Works a row of dialogs, one step per dialog: each step waits until a
// dialog is shown whose title is `match` or one of whose labels holds it,
// lets it be drawn, and runs its action once.  An action must return
// without waiting: what opens a dialog of its own goes through later().
// A window not seen within 20 seconds fails the test and closes every
// window, so that the code under test returns.
class Script {
 public:
  // With ZINTRA_GUI_SCREENSHOTS naming a folder, each step first keeps a
  // picture of its window there as "<shots>-<step>.png".
  explicit Script(std::string shots = {});
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
  Script& on(std::string match, std::function<void(GtkWidget*)> action);
  // The steps run so far.
  int done() const { return next_; }

 private:
  bool step();
  struct Step {
    std::string match;
    std::function<void(GtkWidget*)> action;
  };
  std::vector<Step> steps_;
  int next_ = 0;
  int waited_ = 0;
  int ticks_ = 0;
  std::string shots_;
  GtkWidget* last_ = nullptr;
  guint timer_ = 0;
};

// Runs f from the main loop, once, as soon as it is idle.
void later(std::function<void()> f);
// Clicks the button later (a click that may open a dialog of its own).
void clickLater(GtkWidget* button);

}  // namespace TestSupport

namespace TestSupport {

// The input a label with that text (underscores included) points at by its
// mnemonic; fails the test when there is none.
GtkWidget* inputOf(GtkWidget* root, const std::string& labelText);
// Whether w and every container above it are shown.
bool shown(GtkWidget* w);

}  // namespace TestSupport
