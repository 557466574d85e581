// Test fixture: answers the dialogs a test opens, as a person at the screen
// would, from inside the GTK+ main loop that the dialog runs.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace TestSupport {

// What a dialog shows.
struct DialogView {
  std::string title;                 // the window title
  std::vector<std::string> labels;   // the texts of its labels, as displayed
  std::vector<std::string> buttons;  // its buttons' labels (stock ids), left to right
  bool modal = false;
};

enum class Answer {
  Return,  // presses Enter through the X server
  Click,   // clicks the named button through the X server
  Close,   // asks the window to close, as a window manager does
  None,    // only looks
};

// Looks every 20 ms for a shown dialog it has not answered yet; a short
// while after it appears (so that it is drawn), records what it shows,
// saves a screenshot when a PNG path is given, tells onSeen, and answers.
class Responder {
 public:
  explicit Responder(Answer a, std::string button = {}, std::string screenshot = {},
                     std::function<void(const DialogView&)> onSeen = {});
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  int answered() const { return answered_; }
  const DialogView& seen() const { return seen_; }

 private:
  bool step();

  Answer answer_;
  std::string button_;
  std::string screenshot_;
  std::function<void(const DialogView&)> onSeen_;
  guint timer_ = 0;
  GtkWidget* current_ = nullptr;
  int waited_ = 0;
  int answered_ = 0;
  DialogView seen_;
};

// The dialogs now shown.
std::vector<GtkWidget*> shownDialogs();
DialogView viewOf(GtkWidget* dialog);

}  // namespace TestSupport
