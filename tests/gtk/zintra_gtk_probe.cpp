// A graphical program for the tests: a main window whose button callback
// raises, as a command of the interface would.  The exception must end in
// the fatal-error dialog, which the built-in responder answers with Enter
// (saving a screenshot when asked), and the process must end with status 1.
//
//   zintra_gtk_probe transient|other LOGFILE [SCREENSHOT.png]
//
// It prints each label of the dialog it answered as a line "label: ...".
#include <cstdio>
#include <stdexcept>
#include <string>

#include "gtk/gtkglue.hpp"
#include "gtk/responder.hpp"
#include "gtk/uigtk2.hpp"
#include "init_modules.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

int main(int argc, char** argv) {
  initModules();
  if (argc < 3) {
    std::fprintf(stderr, "usage: zintra_gtk_probe transient|other LOGFILE [SCREENSHOT]\n");
    return 2;
  }
  const std::string mode = argv[1];
  Prefs::set(Trace::logfile(), std::string(argv[2]));
  Uigtk2::init();
  if (!Uigtk2::initGtk()) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  Gtkglue::setExceptionHandler(Uigtk2::callbackExceptionHandler);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Zintra");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  GtkWidget* button = gtk_button_new_with_label("Synchronize");
  gtk_container_add(GTK_CONTAINER(window), button);
  Uigtk2::setToplevelWindow(GTK_WINDOW(window));
  Gtkglue::connect<void(GtkButton*)>(button, "clicked", [mode](GtkButton*) {
    if (mode == "transient") throw Util::Transient("The disk <&> went away");
    throw std::runtime_error("plain failure");
  });
  gtk_widget_show_all(window);

  TestSupport::Responder responder(TestSupport::Answer::Return, "", argc > 3 ? argv[3] : "",
                                   [](const TestSupport::DialogView& v) {
                                     for (const auto& l : v.labels) std::printf("label: %s\n", l.c_str());
                                     for (const auto& b : v.buttons) std::printf("button: %s\n", b.c_str());
                                     std::fflush(stdout);
                                   });
  Gtkglue::addIdle([button] {
    gtk_button_clicked(GTK_BUTTON(button));
    return false;
  });
  gtk_main();
  std::fprintf(stderr, "the main loop ended\n");
  return 3;
}
