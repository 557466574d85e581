// The profile creation assistant.
#include "gtk/gtkglue.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_profiles.hpp"
#include "remote/clroot.hpp"
#include "system/system.hpp"
#include "ui/profilefile.hpp"
#include "ui/uicommon.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace Uigtk2 {

bool nonEmpty(const std::string& s) { return !s.empty(); }

// Accepts plain decimal digits only: "2200" passes, while "", "-1" and " 22" do not. The empty
// string needs its own test, since a search in it finds no wrong character either.
bool isInteger(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Lets a chooser with nothing selected look like an empty entry, so directoriesComplete has one
// case to refuse.
std::string noneToEmpty(const std::optional<std::string>& s) { return s.value_or(""); }

// The empty test comes first because name[0] is read later. The length 2 given to the std::string
// keeps the NUL in the set of refused characters; without it the set would end at the slash.
// "work" passes, ".work" and "a/b" do not.
bool validProfileName(const std::string& name) {
  // The name becomes a file of the state directory, and nothing else.
  return !name.empty() && name != "." && name != ".." && name[0] != '.' &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// Takes the result of profileExists as an argument instead of calling it, so the page's
// completeness is computed from the same value that shows the warning.
bool descriptionComplete(const std::string& name, bool existing) { return validProfileName(name) && !existing; }

// A local profile needs nothing from this page. The port counts for SOCKET only, so with a host
// filled in an empty port is fine for SSH, and a bad port left over from an earlier choice does
// not block the page.
bool connectionComplete(ConnectionKind k, const std::string& host, const std::string& port) {
  return k == ConnectionKind::Local || (nonEmpty(host) && (k != ConnectionKind::SOCKET || isInteger(port)));
}

bool directoriesComplete(ConnectionKind k, const std::string& first, const std::string& second) {
  // Both roots: the local folder always, the second folder when local too.
  if (!nonEmpty(first)) return false;
  // For a remote kind the second directory may stay empty. For a local one it must be given and
  // differ from the first, compared as text.
  return k != ConnectionKind::Local || (nonEmpty(second) && first != second);
}

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// later; the return after it covers a value outside the enumerators. kindRequirement and
// kindInstruction are built the same way.
std::string kindDescription(ConnectionKind k) {
  switch (k) {
    case ConnectionKind::Local:
      return "Local synchronization.";
    case ConnectionKind::SSH:
      // The two escaped bytes are a no-break space in UTF-8, which stops the label from wrapping
      // between "A" and "remote".
      return "This is the recommended way to synchronize with a remote machine.  A\xC2\xA0"
             "remote instance of Zintra is automatically started via SSH.";
    case ConnectionKind::RSH:
      return "Synchronization with a remote machine by starting automatically a remote instance of Zintra via RSH.";
    case ConnectionKind::SOCKET:
      return "Synchronization with a remote machine by connecting to an instance of Zintra already listening on a "
             "specific TCP port.";
  }
  return "";
}

std::string kindRequirement(ConnectionKind k) {
  switch (k) {
    case ConnectionKind::Local:
      return "";
    case ConnectionKind::SSH:
      return "There must be an SSH client installed on this machine, and Zintra and an SSH server installed on the "
             "remote machine.";
    case ConnectionKind::RSH:
      return "There must be an RSH client installed on this machine, and Zintra and an RSH server installed on the "
             "remote machine.";
    case ConnectionKind::SOCKET:
      return "There must be a Zintra server running on the remote machine, listening on the port that you specify "
             "here.  (Use \"Zintra -socket xxx\" on the remote machine to start the Zintra server.)";
  }
  return "";
}

// The texts match the fields createProfile shows: host and user for SSH and RSH, host and port for
// SOCKET. Local has no text because the whole configuration block is hidden then.
std::string kindInstruction(ConnectionKind k) {
  switch (k) {
    case ConnectionKind::Local:
      return "";
    case ConnectionKind::SSH:
    case ConnectionKind::RSH:
      return "Please enter the host to connect to and a user name, if different from your user name on this machine.";
    case ConnectionKind::SOCKET:
      return "Please enter the host and port to connect to.";
  }
  return "";
}

// Builds the file as ordered key and value pairs: the optional label, the local root, the second
// root, then the options. An SSH profile without a description, with compression on and FAT off,
// gives the keys root, root, sshargs. The fields are used as they come, so the page checks must
// have passed before.
std::string newProfileText(const NewProfile& p) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (nonEmpty(p.description)) lines.emplace_back("label", p.description);
  lines.emplace_back("root", p.firstDir);
  Clroot::Clroot second;
  switch (p.kind) {
    case ConnectionKind::Local:
      second = Clroot::LocalRoot{p.secondDir};
      break;
    case ConnectionKind::SSH:
    case ConnectionKind::RSH:
      // An empty user becomes "no user" rather than a user with an empty name. A port typed while
      // SOCKET was selected is not carried over.
      second = Clroot::ShellRoot{p.kind == ConnectionKind::SSH ? "ssh" : "rsh", p.host,
                                 nonEmpty(p.user) ? std::optional<std::string>(p.user) : std::nullopt, std::nullopt,
                                 p.secondDir};
      break;
    case ConnectionKind::SOCKET:
      second = Clroot::SocketRoot{p.host, p.port, p.secondDir};
      break;
  }
  lines.emplace_back("root", Clroot::clroot2string(second));
  // The kind has to be tested too: the compression box starts checked and keeps its state while
  // hidden, so p.compression is often true for kinds that do not use ssh.
  if (p.compression && p.kind == ConnectionKind::SSH) lines.emplace_back("sshargs", "-C");
  if (p.fat) lines.emplace_back("fat", "true");
  return Profilefile::format("# Zintra preferences", lines);
}

namespace {

// A left-aligned paragraph. The text is plain, not mark-up, and adjustSize makes the label ask for
// a width that follows its first allocation.
GtkWidget* wrapped(const std::string& text) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  gtk_label_set_justify(GTK_LABEL(l), GTK_JUSTIFY_LEFT);
  gtk_misc_set_alignment(GTK_MISC(l), 0.0f, 0.0f);
  adjustSize(l);
  return l;
}

GtkWidget* inputTable(guint rows) {
  GtkWidget* t = gtk_table_new(rows, 2, FALSE);
  gtk_table_set_row_spacings(GTK_TABLE(t), 6);
  gtk_table_set_col_spacings(GTK_TABLE(t), 12);
  return t;
}

// The underscore in text marks the access key, and pressing it moves the focus to target. The
// column fills but does not expand, leaving spare width to the inputs. The label is returned
// because some callers hide or rename it later.
GtkWidget* rowLabel(GtkWidget* table, guint row, const std::string& text, GtkWidget* target) {
  GtkWidget* l = gtk_label_new_with_mnemonic(text.c_str());
  gtk_misc_set_alignment(GTK_MISC(l), 0.0f, 0.5f);
  if (target) gtk_label_set_mnemonic_widget(GTK_LABEL(l), target);
  gtk_table_attach(GTK_TABLE(table), l, 0, 1, row, row + 1, GTK_FILL, GTK_FILL, 0, 0);
  return l;
}

void rowInput(GtkWidget* table, guint row, GtkWidget* input) {
  gtk_table_attach(GTK_TABLE(table), input, 1, 2, row, row + 1, GtkAttachOptions(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
}

// Hands the widget back so that a caller can create, pack and keep it in one expression.
GtkWidget* pack(GtkWidget* box, GtkWidget* w) {
  gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
  return w;
}

GtkWidget* page(guint spacing, guint border) {
  GtkWidget* b = gtk_vbox_new(FALSE, spacing);
  gtk_container_set_border_width(GTK_CONTAINER(b), border);
  return b;
}

// The numbers are the positions of the strings appended to the combo box in createProfile, so both
// lists must change together. Index -1, nothing active, falls to Local like 0.
ConnectionKind kindOf(int index) {
  switch (index) {
    case 1: return ConnectionKind::SSH;
    case 2: return ConnectionKind::RSH;
    case 3: return ConnectionKind::SOCKET;
    default: return ConnectionKind::Local;
  }
}

// Runs again whenever the typed name changes, so a failing lookup must not raise. It counts as
// "not there", and the write in the "close" handler, done in CreateNew mode, has the last word.
bool profileExists(const std::string& name) {
  // Only a name that stays in the state directory is looked up.
  if (!validProfileName(name)) return false;
  try {
    return System::file_exists(Prefs::profilePathname(name));
  } catch (const SysError&) {
    return false;
  }
}

}  // namespace

// Runs the assistant modally and returns the name of the profile it wrote, or nothing after a
// cancel or a failed save. The pages are built first and their inputs turned into reactive values,
// from which the texts, the visibility and the Forward button follow. The collected values are
// read once, in the "close" handler.
std::optional<std::string> createProfile(GtkWindow* parent) {
  GtkWidget* w = gtk_assistant_new();
  GtkAssistant* a = GTK_ASSISTANT(w);
  gtk_window_set_title(GTK_WINDOW(w), "Profile Creation");
  gtk_window_set_modal(GTK_WINDOW(w), TRUE);
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(w), parent);
  // The page must be appended first: the type and title setters look it up among the assistant's
  // pages.
  auto addPage = [a](GtkWidget* p, GtkAssistantPageType type, const char* title) {
    gtk_assistant_append_page(a, p);
    gtk_assistant_set_page_type(a, p, type);
    gtk_assistant_set_page_title(a, p, title);
    return p;
  };
  // Makes an observer for use with the | operator, which calls it at once with the current value
  // and then on each change. The first call matters, because a new page counts as incomplete and
  // its Forward button would stay disabled.
  auto setPageComplete = [a](GtkWidget* p) {
    return [a, p](bool on) { gtk_assistant_set_page_complete(a, p, on ? TRUE : FALSE); };
  };

  // 1: welcome
  GtkWidget* intro = wrapped("Welcome to the Zintra Profile Creation Assistant.\n\nClick \"Forward\" to begin.");
  gtk_misc_set_padding(GTK_MISC(intro), 12, 12);
  addPage(intro, GTK_ASSISTANT_PAGE_INTRO, "Profile Creation");
  // This page has no input that could complete it, so it is marked complete by hand.
  gtk_assistant_set_page_complete(a, intro, TRUE);

  // 2: name and description
  GtkWidget* p2 = addPage(page(6, 12), GTK_ASSISTANT_PAGE_CONTENT, "Profile Description");
  pack(p2, wrapped("Please enter the name of the profile and possibly a short description."));
  GtkWidget* t2 = inputTable(2);
  pack(p2, indented(t2));
  GtkWidget* nameEntry = singleLineEntry();
  GtkWidget* descEntry = singleLineEntry();
  rowLabel(t2, 0, "Profile _name:", nameEntry);
  rowInput(t2, 0, nameEntry);
  rowLabel(t2, 1, "_Description:", descEntry);
  rowInput(t2, 1, descEntry);
  GtkWidget* warning = gtk_label_new(nullptr);
  gtk_misc_set_alignment(GTK_MISC(warning), 1.0f, 0.5f);
  pack(p2, warning);
  auto name = entry(GTK_ENTRY(nameEntry));
  auto description = entry(GTK_ENTRY(descEntry));
  auto existing = name >> profileExists;
  // The typed name is put into mark-up, so a "<" or "&" in it must be escaped or the label could
  // not be parsed. The text is kept up to date even while no such profile exists; only its
  // visibility depends on existing.
  label_markup(GTK_LABEL(warning), name >> [](const std::string& n) {
    return " <i>Profile " + escapeMarkup(n) + " already exists.</i>";
  });
  // Observers run newest first, so a new name reaches this value before existing is recomputed.
  // Going from "new" to "work", which exists, it is first evaluated as ("work", false), then again
  // as ("work", true) once existing changes. The page ends up incomplete before the setter
  // returns.
  lift2(descriptionComplete, name, existing) | setPageComplete(p2);

  // 3: connection
  GtkWidget* p3 = addPage(page(18, 12), GTK_ASSISTANT_PAGE_CONTENT, "Connection Setup");
  GtkWidget* intro3 = gtk_vbox_new(FALSE, 6);
  pack(p3, indented(intro3));
  pack(intro3, wrapped("You can use Zintra to synchronize a local directory with another local directory, or with a "
                       "remote directory."));
  pack(intro3, wrapped("Please select the kind of synchronization you want to perform."));
  GtkWidget* t3 = inputTable(2);
  pack(intro3, indented(t3));
  GtkWidget* combo = gtk_combo_box_new_text();
  for (const char* k : {"Local", "Using SSH", "Using RSH", "Through a plain TCP connection"})
    gtk_combo_box_append_text(GTK_COMBO_BOX(combo), k);
  // Selected before text_combo reads the box, so the page starts with "Local" visibly chosen.
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
  rowLabel(t3, 0, "Synchronization _kind:", combo);
  // Zero scale factors keep the combo box at its natural size instead of stretching it over the
  // column.
  GtkWidget* comboAlign = gtk_alignment_new(0, 0.5f, 0, 0);
  gtk_container_add(GTK_CONTAINER(comboAlign), combo);
  rowInput(t3, 0, comboAlign);
  // Not made with rowLabel: the label stays at the top of its cell, level with the first line of a
  // description that may wrap, and it has no access key.
  GtkWidget* dl = gtk_label_new("Description:");
  gtk_misc_set_alignment(GTK_MISC(dl), 0.0f, 0.0f);
  gtk_table_attach(GTK_TABLE(t3), dl, 0, 1, 1, 2, GTK_FILL, GTK_FILL, 0, 0);
  GtkWidget* kindText = wrapped("");
  rowInput(t3, 1, kindText);
  // The value that steers the rest of the assistant: the texts, the rows shown, the completeness
  // of two pages and the choice of the second directory.
  auto kind = text_combo(GTK_COMBO_BOX(combo)) >> kindOf;
  label(GTK_LABEL(kindText), kind >> kindDescription);

  GtkWidget* config = gtk_vbox_new(FALSE, 6);
  pack(p3, config);
  GtkWidget* configTitle = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(configTitle), "<b>Configuration</b>");
  gtk_misc_set_alignment(GTK_MISC(configTitle), 0.0f, 0.5f);
  pack(config, configTitle);
  GtkWidget* configBody = gtk_vbox_new(FALSE, 6);
  pack(config, indented(configBody));
  GtkWidget* requirement = pack(configBody, wrapped(""));
  GtkWidget* instruction = pack(configBody, wrapped(""));
  label(GTK_LABEL(requirement), kind >> kindRequirement);
  label(GTK_LABEL(instruction), kind >> kindInstruction);
  GtkWidget* t4 = inputTable(2);
  pack(configBody, indented(t4));
  GtkWidget* hostEntry = singleLineEntry();
  GtkWidget* userEntry = singleLineEntry();
  GtkWidget* portEntry = singleLineEntry();
  rowLabel(t4, 0, "_Host:", hostEntry);
  rowInput(t4, 0, hostEntry);
  // The user and port labels share one table cell, and their entries share one box in the next.
  // The show() bindings below make one pair visible at a time.
  GtkWidget* userLabel = rowLabel(t4, 1, "_User:", userEntry);
  GtkWidget* portLabel = rowLabel(t4, 1, "_Port:", portEntry);
  GtkWidget* userPort = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(userPort), userEntry, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(userPort), portEntry, TRUE, TRUE, 0);
  rowInput(t4, 1, userPort);
  GtkWidget* compressionText = pack(configBody, wrapped("Data compression can greatly improve performance on slow "
                                                        "connections.  However, it may slow down things on (fast) "
                                                        "local networks."));
  GtkWidget* compressionButton = gtk_check_button_new_with_mnemonic("Enable _compression");
  // Set before toggle_button reads it, so compression starts as true.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(compressionButton), TRUE);
  GtkWidget* compressionRow = pack(configBody, indented(compressionButton));
  auto host = entry(GTK_ENTRY(hostEntry));
  auto user = entry(GTK_ENTRY(userEntry));
  auto port = entry(GTK_ENTRY(portEntry));
  auto compression = toggle_button(GTK_TOGGLE_BUTTON(compressionButton));
  // These flags notify only when their own result changes. Moving from SSH to RSH flips isSsh but
  // leaves isLocal and isSocket alone, so widgets bound to those two are not touched.
  auto isLocal = kind >> [](ConnectionKind k) { return k == ConnectionKind::Local; };
  auto isSocket = kind >> [](ConnectionKind k) { return k == ConnectionKind::SOCKET; };
  auto isSsh = kind >> [](ConnectionKind k) { return k == ConnectionKind::SSH; };
  auto notLocal = isLocal >> [](bool b) { return !b; };
  auto notSocket = isSocket >> [](bool b) { return !b; };
  // Complete from the start, since the initial kind is Local.
  lift3(connectionComplete, kind, host, port) | setPageComplete(p3);

  // 4: directories
  GtkWidget* p4 = addPage(page(6, 12), GTK_ASSISTANT_PAGE_CONTENT, "Directory Selection");
  pack(p4, wrapped("Please select the two directories that you want to synchronize."));
  GtkWidget* remoteNote = pack(p4, wrapped("The second directory is relative to your home directory on the remote "
                                           "machine."));
  GtkWidget* socketNote = pack(p4, wrapped("The second directory is relative to the working directory of the Zintra "
                                           "server running on the remote machine."));
  GtkWidget* t5 = inputTable(2);
  pack(p4, indented(t5));
  GtkWidget* firstChooser = gtk_file_chooser_button_new("First Directory", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  GtkWidget* firstLabel = rowLabel(t5, 0, "_First directory:", firstChooser);
  rowInput(t5, 0, firstChooser);
  GtkWidget* secondChooser = gtk_file_chooser_button_new("Second Directory", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  GtkWidget* remoteEntry = singleLineEntry();
  // As with user and port, both labels go into the same cell and both inputs into one box; here
  // isLocal decides which pair is seen.
  GtkWidget* secondLabel = rowLabel(t5, 1, "Se_cond directory:", secondChooser);
  GtkWidget* remoteLabel = rowLabel(t5, 1, "_Remote directory:", remoteEntry);
  GtkWidget* secondBox = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(secondBox), secondChooser, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(secondBox), remoteEntry, TRUE, TRUE, 0);
  rowInput(t5, 1, secondBox);
  auto firstDir = file_chooser(GTK_FILE_CHOOSER(firstChooser)) >> noneToEmpty;
  auto secondLocal = file_chooser(GTK_FILE_CHOOSER(secondChooser)) >> noneToEmpty;
  auto remoteDir = entry(GTK_ENTRY(remoteEntry));
  // Both inputs keep their contents, and the kind only selects one. With "/b" in the chooser and
  // "docs" in the entry, Local gives "/b" and SSH gives "docs", and switching back loses nothing.
  auto secondDir = lift3(
      [](ConnectionKind k, const std::string& local, const std::string& remote) {
        return k == ConnectionKind::Local ? local : remote;
      },
      kind, secondLocal, remoteDir);
  // The access key moves with the text, from F to L, and still leads to the same chooser.
  label_underlined(GTK_LABEL(firstLabel), isLocal >> [](bool l) {
    return std::string(l ? "_First directory:" : "_Local directory:");
  });
  isLocal | [firstChooser](bool l) {
    gtk_file_chooser_button_set_title(GTK_FILE_CHOOSER_BUTTON(firstChooser),
                                      l ? "First Directory" : "Local Directory");
  };
  // A change of kind reaches this value both directly and through secondDir. It may be evaluated
  // once with the old directory, but the evaluation after secondDir changes settles it.
  lift3(directoriesComplete, kind, firstDir, secondDir) | setPageComplete(p4);

  // 5: options
  GtkWidget* p5 = addPage(page(12, 18), GTK_ASSISTANT_PAGE_CONTENT, "Specific Options");
  gtk_assistant_set_page_complete(a, p5, TRUE);
  const bool windows = Util::osKind() == Util::OsKind::Win32;
  // A constant that stays in place on Windows, where no check box is made and the profile gets no
  // fat line. Elsewhere it is replaced by the box's value, which must happen before the "close"
  // handler copies it.
  auto fat = const_(false);
  if (!windows) {
    GtkWidget* fatBox = pack(p5, gtk_vbox_new(FALSE, 6));
    pack(fatBox, wrapped("Select the following option if one of your directory is on a FAT partition.  This is "
                         "typically the case for a USB stick."));
    GtkWidget* fatButton = gtk_check_button_new_with_mnemonic("Synchronization involving a _FAT partition");
    pack(fatBox, indented(fatButton));
    fat = toggle_button(GTK_TOGGLE_BUTTON(fatButton));
  }

  // 6: done
  GtkWidget* done = wrapped("You have now finished filling in the profile.\n\nClick \"Apply\" to create it.");
  gtk_misc_set_padding(GTK_MISC(done), 12, 12);
  // On a confirm page that is last in the flow, the Apply button makes GTK+ emit "close", which is
  // why saving is attached to that signal.
  addPage(done, GTK_ASSISTANT_PAGE_CONFIRM, "Done");
  gtk_assistant_set_page_complete(a, done, TRUE);

  // Must come before the visibility bindings: it shows every widget in the window, including those
  // that the current kind should hide.
  gtk_widget_show_all(w);
  // Visibility follows the inputs from now on.
  show(warning, existing);
  // Hides the title, texts and fields together, so for Local it does not matter that notSocket
  // leaves the user row switched on inside the block.
  show(config, notLocal);
  show(userLabel, notSocket);
  show(userEntry, notSocket);
  show(portLabel, isSocket);
  show(portEntry, isSocket);
  show(compressionText, isSsh);
  show(compressionRow, isSsh);
  show(remoteNote, lift(
                       [](ConnectionKind k) { return k == ConnectionKind::SSH || k == ConnectionKind::RSH; }, kind));
  show(socketNote, isSocket);
  show(secondLabel, isLocal);
  show(secondChooser, isLocal);
  show(remoteLabel, notLocal);
  show(remoteEntry, notLocal);

  if (windows)
    Gtkglue::connect<void(GtkAssistant*, GtkWidget*)>(w, "prepare", [p5](GtkAssistant* self, GtkWidget* shown) {
      // The options page is empty on Windows, so it is passed over as it is about to be shown:
      // from index 4 to 5, the last page. The "prepare" that follows is for that other page, so
      // the step is not repeated.
      if (shown == p5) gtk_assistant_set_current_page(self, gtk_assistant_get_current_page(self) + 1);
    });

  // Shared with the "close" handler, whose own captured copies are const; through the pointer it
  // can still pass the name out. It stays empty unless a profile was written.
  auto result = std::make_shared<std::optional<std::string>>();
  // GTK+ only reports the cancel. The window has to be destroyed here, or runUntilDestroyed would
  // not return.
  Gtkglue::connect<void(GtkAssistant*)>(w, "cancel", [](GtkAssistant* self) { gtk_widget_destroy(GTK_WIDGET(self)); });
  // The reactive values are captured by copy, but a copy shares its cell with the original, so
  // state() yields what the inputs hold at the moment of closing.
  Gtkglue::connect<void(GtkAssistant*)>(w, "close", [=](GtkAssistant* self) {
    // saveProfile
    NewProfile p;
    // Hidden inputs are copied as well; newProfileText uses those that fit the kind.
    p.name = state(name);
    p.description = state(description);
    p.kind = state(kind);
    p.host = state(host);
    p.user = state(user);
    p.port = state(port);
    p.compression = state(compression);
    p.firstDir = state(firstDir);
    p.secondDir = state(secondDir);
    p.fat = state(fat);
    try {
      // The result is set only after the write has returned, so a name handed back stands for a
      // written profile.
      Profilefile::write(Prefs::profilePathname(p.name), newProfileText(p), Profilefile::Mode::CreateNew);
      *result = p.name;
    } catch (const OsError&) {
      // The assistant is the parent of the message and must still exist, so it is destroyed only
      // after the user has answered. The error text passes through transcode because it may hold
      // bytes that are not UTF-8. Exceptions other than the three types caught here go on to the
      // callback exception handler.
      okBox(GTK_WINDOW(self), "Could not save profile", GTK_MESSAGE_ERROR,
            transcode(Uicommon::exn2string(std::current_exception())));
    } catch (const SysError&) {
      okBox(GTK_WINDOW(self), "Could not save profile", GTK_MESSAGE_ERROR,
            transcode(Uicommon::exn2string(std::current_exception())));
    } catch (const Util::Transient&) {
      okBox(GTK_WINDOW(self), "Could not save profile", GTK_MESSAGE_ERROR,
            transcode(Uicommon::exn2string(std::current_exception())));
    }
    // Reached after a reported failure too: the assistant closes without a second try and
    // createProfile returns nothing.
    gtk_widget_destroy(GTK_WIDGET(self));
  });
  // Blocks in a nested main loop while the handlers above do their work. Once it returns, w and
  // the widgets inside it are gone and must not be used.
  Gtkglue::runUntilDestroyed(w);
  return *result;
}

}  // namespace Uigtk2
