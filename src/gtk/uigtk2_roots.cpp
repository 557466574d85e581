// The root dialogs (when a run starts without two roots) and the password
// dialog of the remote shell.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_impl.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "support/unicode.hpp"
#include "zbase/errors.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace Uigtk2 {

namespace {

// The parser's verdict on a root text: "" when it reads it.
std::string parseError(const std::string& text) {
  // Parsing is done for its exceptions alone, and the parsed root is discarded. The four kinds
  // caught here become the message for the user; others pass through to the caller.
  try {
    Clroot::parseRoot(text);
    return "";
  } catch (const Util::Fatal& e) {
    return e.text;
  } catch (const Util::Transient& e) {
    return e.text;
  } catch (const Prefs::IllegalValue& e) {
    return e.text;
  } catch (const InvalidArgument& e) {
    return e.text;
  }
}

// The answer holds either a root and an empty error, or no root and a message. The empty directory
// is tested first, so the user reads a plain request instead of whatever the parser makes of such
// a text. The root returned is the text as given, not a form rebuilt by the parser.
RootAnswer checked(const std::string& text, bool emptyDirectory) {
  if (emptyDirectory) return {std::nullopt, "Please enter a directory"};
  const std::string error = parseError(text);
  if (!error.empty()) return {std::nullopt, error};
  return {text, ""};
}

bool allDigits(const std::string& s) {
  // all_of holds for an empty range, so emptiness is tested separately. Taking unsigned char
  // matters because isdigit is undefined for negative values.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Turns a blank field into an absent one, so that a shell root carries no user or port instead of
// an empty one.
std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

RootAnswer firstRoot(const std::string& directory) {
  return checked(Clroot::clroot2string(Clroot::LocalRoot{directory}), directory.empty());
}

// Writes the fields as a root text for the chosen kind and lets checked() judge it, as for the
// first root. Port problems are reported before a missing directory: a socket root with both blank
// answers "Please enter a port".
RootAnswer secondRoot(const RootFields& f) {
  std::string text;
  try {
    switch (f.kind) {
      case RootKind::Local:
        // Host, user and port are ignored for a local root, whatever they hold.
        return firstRoot(f.directory);
      case RootKind::SSH:
      case RootKind::RSH:
        // SSH and RSH differ just in the shell name; both pass on user and port when these are not
        // blank.
        text = Clroot::clroot2string(Clroot::ShellRoot{f.kind == RootKind::SSH ? "ssh" : "rsh", f.host,
                                                       nonEmpty(f.user), nonEmpty(f.port), f.directory});
        break;
      case RootKind::Socket: {
        if (f.port.empty()) return {std::nullopt, "Please enter a port"};
        // An integer as a number reads it: an optional sign, then digits.
        const std::string digits = f.port[0] == '-' || f.port[0] == '+' ? f.port.substr(1) : f.port;
        // The sign is dropped for this test alone, and the root below gets the port as typed.
        // "+22" passes, "22a" fails, and a lone "-" fails because no digits remain.
        if (!allDigits(digits)) return {std::nullopt, "The port you specify must be an integer"};
        text = Clroot::clroot2string(Clroot::SocketRoot{f.host, f.port, f.directory});
        break;
      }
    }
  } catch (const std::exception&) {
    // Covers failures while the text is being built. The parser's own messages for remote roots
    // are not lost here, as checked() runs after this block.
    return {std::nullopt, "Something's wrong with the values you entered, try again"};
  }
  return checked(text, f.directory.empty());
}

const std::string& firstRootText() {
  // Built at the first call, with the program name of that moment, and never freed, so the
  // reference stays valid until the process ends.
  static const std::string* t = new std::string(fmt::format(
      "You can use {} to synchronize a local directory with another local directory,\nor with a remote "
      "directory.\n\nPlease enter the first (local) directory that you want to synchronize.",
      capitalizedName()));
  return *t;
}

const std::string& pickingRootsHelp() {
  const std::string& n = capitalizedName();
  // The text goes through fmt, so {0} can repeat the one name argument; a literal brace added here
  // would have to be doubled.
  static const std::string* t = new std::string(
      fmt::format("{0} can synchronize a local directory with another local directory, or with\na directory on a "
                  "remote machine.\n\nTo synchronize with a local directory, just enter the file name.\n\nTo "
                  "synchronize with a remote directory, you must first choose a protocol\nthat {0} will use to "
                  "connect to the remote machine.  Each protocol has\ndifferent requirements:\n\n1) To synchronize "
                  "using SSH, there must be an SSH client installed on\nthis machine and an SSH server installed on "
                  "the remote machine.  You\nmust enter the host to connect to, a user name (if different "
                  "from\nyour user name on this machine), and the directory on the remote machine\n(relative to your "
                  "home directory on that machine).\n\n2) To synchronize using RSH, there must be an RSH client "
                  "installed on\nthis machine and an RSH server installed on the remote machine.  You\nmust enter the "
                  "host to connect to, a user name (if different from\nyour user name on this machine), and the "
                  "directory on the remote machine\n(relative to your home directory on that machine).\n\n3) To "
                  "synchronize using {0}'s socket protocol, there must be a {0}\nserver running on the remote "
                  "machine, listening to the port that you\nspecify here.  (Use ",
                  n) +
      "\"" + fmt::format("{} -socket xxx", n) + "\"" +
      fmt::format(" on the remote machine to\nstart the {0} server.)  You must enter the host, port, and the "
                  "directory\non the remote machine (relative to the working directory of the\n{0} server running on "
                  "that machine).",
                  n));
  return *t;
}

namespace {

// Builds the frame both root dialogs share. It is returned unshown, for the caller to fill and
// runRootDialog to show. Quit answers GTK_RESPONSE_CLOSE, while closing the window gives
// GTK_RESPONSE_DELETE_EVENT, and runRootDialog relies on that difference.
GtkWidget* rootDialog() {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), "Root selection");
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  if (GtkWindow* w = toplevelWindow()) gtk_window_set_transient_for(GTK_WINDOW(d), w);
  gtk_dialog_add_button(GTK_DIALOG(d), "gtk-quit", GTK_RESPONSE_CLOSE);
  gtk_dialog_add_button(GTK_DIALOG(d), "gtk-ok", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  return d;
}

// A row of a label and an entry (and the entry's "Browse" button).
GtkWidget* entryRow(GtkBox* into, const char* label, GtkWidget** browse = nullptr) {
  GtkWidget* row = gtk_hbox_new(FALSE, 6);
  gtk_box_pack_start(into, row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), gtk_label_new(label), FALSE, FALSE, 0);
  GtkWidget* e = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(row), e, TRUE, TRUE, 0);
  // The button is made just for callers that pass a place for it, and is handed back so that they
  // can switch it off later. The chosen name replaces the entry's text.
  if (browse) {
    *browse = gtk_button_new_with_label("Browse");
    gtk_box_pack_start(GTK_BOX(row), *browse, FALSE, FALSE, 0);
    Gtkglue::connect<void(GtkButton*)>(*browse, "clicked", [e](GtkButton*) {
      file_dialog(toplevelWindow(), "Select a local directory",
                  [e](const std::string& name) { gtk_entry_set_text(GTK_ENTRY(e), name.c_str()); },
                  std::string(gtk_entry_get_text(GTK_ENTRY(e))));
    });
  }
  return e;
}

std::string textOf(GtkWidget* entry) { return gtk_entry_get_text(GTK_ENTRY(entry)); }

// Shows the root dialog d until it goes: OK, or Enter in dir, takes the
// root answer gives, or shows its error and keeps the dialog open.  Quit
// ends the program where quits is set, and otherwise gives no root.
std::optional<std::string> runRootDialog(GtkWidget* d, GtkWidget* dir, bool quits, std::function<RootAnswer()> answer) {
  // Shared by the handlers and this function, because the root must still be there once the dialog
  // and its handlers are gone.
  auto result = std::make_shared<std::optional<std::string>>();
  auto accept = [d, result, answer] {
    const RootAnswer a = answer();
    // A refused root leaves the dialog and its fields as they are, so the user can correct them
    // and try again.
    if (!a.root) {
      okBox(GTK_WINDOW(d), "Error", GTK_MESSAGE_ERROR, a.error);
      return;
    }
    *result = a.root;
    // Comes after the result is stored, since destroying the dialog ends the wait below. The
    // entries go with it, so answer() must not be called from here on.
    gtk_widget_destroy(d);
  };
  // OK tries to accept the root. Quit ends the program if quits is set; any other response, such
  // as closing the window, destroys the dialog and leaves the result empty.
  Gtkglue::connect<void(GtkDialog*, gint)>(d, "response", [d, accept, quits](GtkDialog*, gint r) {
    if (r == GTK_RESPONSE_OK)
      accept();
    else if (quits && r == GTK_RESPONSE_CLOSE)
      safeExit();
    else
      gtk_widget_destroy(d);
  });
  // The entries are not set to activate the default button, so Enter needs its own handler, and
  // just the directory field has one.
  Gtkglue::connect<void(GtkEntry*)>(dir, "activate", [accept](GtkEntry*) { accept(); });
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(dir);
  // Keeps handling events until the dialog is destroyed, by an accepted root or by the response
  // handler.
  Gtkglue::runUntilDestroyed(d);
  return *result;
}

}  // namespace

std::optional<std::string> getFirstRoot() {
  GtkWidget* d = rootDialog();
  GtkBox* vbox = GTK_BOX(GTK_DIALOG(d)->vbox);
  GtkWidget* intro = gtk_label_new(firstRootText().c_str());
  gtk_label_set_justify(GTK_LABEL(intro), GTK_JUSTIFY_LEFT);
  gtk_box_pack_start(vbox, intro, FALSE, FALSE, 0);
  GtkWidget* browse = nullptr;
  GtkWidget* dir = entryRow(vbox, "Dir:", &browse);
  // Passes false for quits, so Quit gives the caller an empty result here instead of ending the
  // program. The entry is read at the moment of accepting, not now.
  return runRootDialog(d, dir, false, [dir] { return firstRoot(textOf(dir)); });
}

std::optional<std::string> getSecondRoot() {
  GtkWidget* d = rootDialog();
  GtkBox* vbox = GTK_BOX(GTK_DIALOG(d)->vbox);
  GtkWidget* top = gtk_hbox_new(FALSE, 6);
  gtk_box_pack_start(vbox, top, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(top), gtk_label_new("Please enter the second directory you want to synchronize."),
                     FALSE, FALSE, 0);
  GtkWidget* help = gtk_button_new_from_stock("gtk-help");
  gtk_box_pack_start(GTK_BOX(top), help, FALSE, FALSE, 0);
  Gtkglue::connect<void(GtkButton*)>(help, "clicked", [d](GtkButton*) {
    okBox(GTK_WINDOW(d), "Picking roots", GTK_MESSAGE_INFO, pickingRootsHelp());
  });

  GtkWidget* browse = nullptr;
  GtkWidget* dir = entryRow(vbox, "Directory:", &browse);
  GtkWidget* radios = gtk_hbox_new(FALSE, 6);
  gtk_box_pack_start(vbox, radios, FALSE, FALSE, 0);
  GtkWidget* local = gtk_radio_button_new_with_label(nullptr, "Local");
  // Joining the group of the first button makes the four exclusive, with Local active from the
  // start.
  GtkWidget* ssh = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(local), "SSH");
  GtkWidget* rsh = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(local), "RSH");
  GtkWidget* socket = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(local), "Socket");
  for (GtkWidget* r : {local, ssh, rsh, socket}) gtk_box_pack_start(GTK_BOX(radios), r, FALSE, FALSE, 0);
  GtkWidget* host = entryRow(vbox, "Host:");
  GtkWidget* user = entryRow(vbox, "(Optional) User:");
  GtkWidget* port = entryRow(vbox, "Port:");

  // Mirrors the active radio button. It is shared because the toggle handlers write it and the
  // answer function reads it later.
  auto kind = std::make_shared<RootKind>(RootKind::Local);
  auto setKind = [=](RootKind k) {
    *kind = k;
    // Browsing picks a local directory, so it is offered exactly when no host is needed. For SSH,
    // host and user are enabled while Browse and Port are not; for Socket, host and port are
    // enabled.
    const bool remote = k != RootKind::Local;
    gtk_widget_set_sensitive(host, remote);
    gtk_widget_set_sensitive(browse, !remote);
    gtk_widget_set_sensitive(user, k == RootKind::SSH || k == RootKind::RSH);
    gtk_widget_set_sensitive(port, k == RootKind::Socket);
  };
  const std::pair<GtkWidget*, RootKind> kinds[] = {
      {local, RootKind::Local}, {ssh, RootKind::SSH}, {rsh, RootKind::RSH}, {socket, RootKind::Socket}};
  for (const auto& [w, k] : kinds)
    Gtkglue::connect<void(GtkToggleButton*)>(w, "toggled", [setKind, k = k](GtkToggleButton* b) {
      // A switch emits "toggled" for the button going off as well as the one going on. Without
      // this test the outcome would depend on which signal came last.
      if (gtk_toggle_button_get_active(b)) setKind(k);
    });
  // Local is active from the beginning and emits no signal for it, so the first state of the
  // fields has to be set by hand.
  setKind(RootKind::Local);

  // Port 5000 typed under Socket stays in its field after a switch to SSH and goes into the SSH
  // root. Quit ends the program here, as quits is true.
  return runRootDialog(d, dir, true, [=] {
    // An insensitive field still counts.
    return secondRoot({*kind, textOf(dir), textOf(host), textOf(user), textOf(port)});
  });
}

// Asks for the remote shell's password in a modal dialog and waits for the reply. The prompt is
// converted and escaped because the message is markup: a < or & in it must show as a character and
// not start a tag or entity.
std::string getPassword(const std::string& rootName, const std::string& prompt) {
  GtkWidget* d = detail::messageDialog(
      toplevelWindow(), "gtk-dialog-authentication",
      primaryText(fmt::format("Connecting to '{}'...", Unicode::protect(rootName))) + "\n\n" +
          escapeMarkup(transcode(prompt)));
  gtk_window_set_title(GTK_WINDOW(d), "Zintra: SSH connection");
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  // Enter in the field triggers the default response, which is set to OK below.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_box_pack_start(GTK_BOX(GTK_DIALOG(d)->vbox), entry, FALSE, FALSE, 0);
  gtk_dialog_add_button(GTK_DIALOG(d), "gtk-quit", GTK_RESPONSE_CLOSE);
  gtk_dialog_add_button(GTK_DIALOG(d), "gtk-ok", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  gtk_widget_show_all(d);
  gtk_widget_grab_focus(entry);
  // Runs its own loop until a response arrives. The dialog still exists afterwards, so the entry
  // can be read before it is destroyed.
  const gint response = gtk_dialog_run(GTK_DIALOG(d));
  // Copied before the entry is cleared and destroyed, since the returned pointer belongs to the
  // entry.
  std::string answer = gtk_entry_get_text(GTK_ENTRY(entry));
  // The entry's own buffer wipes what it held when its text changes.
  gtk_entry_set_text(GTK_ENTRY(entry), "");
  gtk_widget_destroy(d);
  gtk_sync(true);
  // OK alone hands the text back, even when it is empty. Quit and closing the window both lead to
  // safeExit(); the empty string after it is what a caller would get if that call came back.
  if (response == GTK_RESPONSE_OK) return answer;
  std::fill(answer.begin(), answer.end(), '\0');
  safeExit();
  return "";
}

}  // namespace Uigtk2
