// The main window's commands: the menus, the toolbar, the keys of the item
// list and the window's close button, and the operations behind them.
#include <gdk/gdkkeysyms.h>
#include <malloc.h>

#include <cstdio>
#include <set>

#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_profiles.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "remote/globals.hpp"
#include "sync/recon.hpp"
#include "sync/sortri.hpp"
#include "system/system.hpp"
#include "ui/strings.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Uigtk2 {

namespace {

// The factory of a menu the window's build made.
std::unique_ptr<gMenuFactory> factoryOf(const std::string& label, GdkModifierType modi) {
  // A missing label gives null, which is how buildCommands skips a menu the window does not have.
  // The label also ends the accelerator path, so equally named items in different menus keep
  // separate paths.
  MainWindow& w = mainWindow();
  for (auto& [l, m] : w.submenus)
    if (l == label)
      return std::make_unique<gMenuFactory>(
          GTK_MENU_SHELL(m.first),
          MenuFactoryOptions{w.menus->accel_group(), w.menus->accel_path() + label + "/", modi});
  return nullptr;
}

GtkMenuItem* entryOf(const std::string& label) {
  for (auto& [l, m] : mainWindow().submenus)
    if (l == label) return m.second;
  return nullptr;
}

GtkWidget* stockImage(const char* stock) { return gtk_image_new_from_stock(stock, GTK_ICON_SIZE_MENU); }

// Gives an item a further key beside the one from its options. It goes into the accelerator group
// the menus already use, so both keys activate the same item.
void extraAccel(GtkWidget* item, guint key, GdkModifierType modi) {
  gtk_widget_add_accelerator(item, "activate", mainWindow().menus->accel_group(), key, modi, GTK_ACCEL_VISIBLE);
}

// The entries of the current "_Actions" menu, which leave their groups
// when the menu is rebuilt (the old menu's widgets are destroyed).
std::vector<GtkWidget*>& actionMenuEntries() {
  // Allocated once and never destroyed, so the list stays valid during program exit whatever the
  // order of teardown. The pointers in it own nothing.
  static auto* v = new std::vector<GtkWidget*>;
  return *v;
}

// Adds a widget to the group that will switch it on and off; it starts greyed out. Entries of the
// "_Actions" menu must pass true for the last argument, otherwise their pointers stay in the group
// after a rebuild has destroyed the widgets.
void join(std::vector<GtkWidget*>& group, GtkWidget* w, bool actionMenu = false) {
  group.push_back(w);
  gtk_widget_set_sensitive(w, FALSE);
  if (actionMenu) actionMenuEntries().push_back(w);
}

Common::direction& currentDirection(Common::replicaDiff& d) { return d.currentDirection; }

// Both choices are captured by value, and the row's own direction is left for Recon to work out
// from them.
void setDirectionOf(Recon::dirChoice c, Recon::prefKind k) {
  doAction([c, k](Common::reconItem& ri, Common::replicaDiff&) { Recon::setDirection(ri, c, k); });
}

std::string hostOf(const Common::root& r) {
  if (const auto* h = std::get_if<Common::RemoteHost>(&r.first)) return h->name;
  return "local";
}

// The command is copied into the click handler, so it lives as long as the button's connection.
// The button takes its sensitivity from the group it joins.
void addToolButton(GtkToolbar* bar, const char* label, const char* tip, const char* stock,
                   std::function<void()> command, std::vector<GtkWidget*>& group) {
  GtkToolItem* b = gtk_tool_button_new(gtk_image_new_from_stock(stock, GTK_ICON_SIZE_LARGE_TOOLBAR), label);
  gtk_tool_item_set_tooltip_text(b, tip);
  Gtkglue::connect<void(GtkToolButton*)>(b, "clicked", [command](GtkToolButton*) { command(); });
  gtk_toolbar_insert(bar, b, -1);
  join(group, GTK_WIDGET(b));
}

void addSpace(GtkToolbar* bar) {
  GtkToolItem* s = gtk_separator_tool_item_new();
  gtk_separator_tool_item_set_draw(GTK_SEPARATOR_TOOL_ITEM(s), FALSE);
  gtk_toolbar_insert(bar, s, -1);
}

void go() { getLock(synchronize); }

// Reloads before detecting, in contrast to recheck, which detects with the preferences already in
// memory.
void rescan() {
  reloadProfile();
  detectCmd();
}

// The key symbols for the digits are consecutive, so digit 3 gives GDK_KEY_0 + 3, which is
// GDK_KEY_3. No modifier is needed with the key.
void fastProf(const std::string& name, int digit, gMenuFactory& f) {
  MainWindow& w = mainWindow();
  GtkWidget* e = f.add_item("Select profile " + name,
                            MenuItemOptions{GdkModifierType(0), static_cast<guint>(GDK_KEY_0 + digit),
                                            [name] { selectProfile(name); }, std::nullopt});
  join(w.groups.rescan, e);
}

// Prints the allocator's figures, has malloc_trim hand free heap memory back to the system, and
// prints them again for comparison. No garbage collector is involved, despite the printed words.
void gcStats() {
  std::fputs("\nGC stats now:\n", stderr);
  malloc_stats();
  malloc_trim(0);
  std::fputs("\nAfter major collection:\n", stderr);
  malloc_stats();
  std::fflush(stderr);
}

}  // namespace

// ---------------------------------------------------------------- operations

void updateCurrent() {
  // Brings selection() in line with what the view shows as selected, and is called before an
  // action looks at the current row.
  ItemList& list = *mainWindow().list;
  const int n = list.rows();
  // The pass costs one path and one query per row, so it is done up to 299 rows. From 300 on,
  // selection() is used as it stands.
  if (n >= 300) return;
  GtkTreeSelection* sel = gtk_tree_view_get_selection(list.view());
  selection().clear();
  for (int i = 0; i < n; i++) {
    GtkTreePath* p = gtk_tree_path_new_from_indices(i, -1);
    if (gtk_tree_selection_path_is_selected(sel, p)) selection().insert(i);
    gtk_tree_path_free(p);
  }
}

// Applies the action to one row and redraws it. An index outside the displayed rows is ignored, so
// a stale selection does no harm here.
void doActionOnRow(const RowAction& f, int i) {
  auto& rows = displayedRows();
  if (i < 0 || static_cast<std::size_t>(i) >= rows.size()) return;
  rowState& row = rows[static_cast<std::size_t>(i)];
  auto* d = std::get_if<Common::Different>(&row.item.outcome);
  // Only a row with differing replicas has a direction to change, and once it has a result the
  // direction is no longer open.
  if (row.result || !d) return;
  f(row.item, d->diff);
  redisplay(i);
}

// Common path of the direction commands. With one current row it acts and moves on to the next
// interesting one, so repeated key presses walk through the list; with several selected rows it
// acts on each and does not move. While another operation is running the request is dropped, not
// queued.
void doAction(const RowAction& f) {
  if (busy()) return;
  updateCurrent();
  if (auto r = currentRow()) {
    doActionOnRow(f, *r);
    nextInteresting();
    return;
  }
  // A copy, so that the loop does not depend on selection() staying the same while rows are
  // redrawn.
  const std::set<int> lines = selection();
  if (lines.empty()) return;
  ItemList& list = *mainWindow().list;
  // With 21 or more lines the view is frozen and brought up to date at the end; 20 or fewer are
  // redrawn one at a time.
  const bool freeze = lines.size() > 20;
  if (freeze) list.freeze();
  for (int i : lines) doActionOnRow(f, i);
  if (freeze) list.thaw();
}

// Writes the direction straight into the difference, without Recon::setDirection, so the user's
// choice replaces whatever was there, including a conflict.
void rightAction() {
  doAction([](Common::reconItem&, Common::replicaDiff& d) { currentDirection(d) = Common::Replica1ToReplica2{}; });
}
void leftAction() {
  doAction([](Common::reconItem&, Common::replicaDiff& d) { currentDirection(d) = Common::Replica2ToReplica1{}; });
}
void questionAction() {
  doAction([](Common::reconItem&, Common::replicaDiff& d) { currentDirection(d) = Common::Conflict{""}; });
}
void mergeAction() {
  doAction([](Common::reconItem&, Common::replicaDiff& d) { currentDirection(d) = Common::Merge{}; });
}

// Works on a single current row only. The row number is taken before the lock is obtained, so it
// is checked again inside, when the list may have become shorter.
void diffCmd() {
  const std::optional<int> i = currentRow();
  if (!i) return;
  getLock([i] {
    auto& rows = displayedRows();
    if (static_cast<std::size_t>(*i) >= rows.size()) return;
    rowState& row = rows[static_cast<std::size_t>(*i)];
    // The bytes of the side to fetch, as detection counted them.
    Zutil::ByteCount size = 0;
    if (const auto* d = std::get_if<Common::Different>(&row.item.outcome)) {
      const bool firstLocal = std::holds_alternative<Common::LocalHost>(Globals::roots().first.first);
      // With a local first root the second replica's content is the one to count, otherwise the
      // first's. A negative size is raised to 0: a count of 4096 gives a total of 4096, a count of
      // -1 gives 0. Items without a difference keep the 0 set above.
      size = std::max<std::int64_t>((firstLocal ? d->diff.content2 : d->diff.content1).updateSize.second, 0);
    }
    // The row's own counters are reset before the transfer, so that progress from an earlier
    // operation is not carried over.
    row.bytesDone = 0;
    row.bytesTotal = size;
    initGlobalProgress(size);
    MainWindow& w = mainWindow();
    w.stats.start();
    Uicommon::showDiffs(
        row.item,
        [](const std::string& title, const std::string& text) { messageBox(transcode(title), transcode(text)); },
        [](const std::string& why) { Trace::status(why); }, Zutil::ItemIds::ofLine(*i));
    w.stats.stop();
    displayGlobalProgress(0.0);
    fastRedisplay(*i);
  });
}

// Turns the selected rows into ignore patterns. All patterns are gathered before any is added,
// since the row numbers are valid only until the list is rebuilt at the end. The set merges equal
// ones: two selected files with the same extension add their pattern once.
void addRegExpByPath(const std::function<std::string(const Path&)>& f) {
  std::set<std::string> patterns;
  std::optional<std::string> refused;
  for (int i : selection()) {
    // Row numbers may be older than the current list, so those beyond its end are skipped.
    if (i < 0 || static_cast<std::size_t>(i) >= displayedRows().size()) continue;
    const Path& p = displayedRows()[static_cast<std::size_t>(i)].item.firstPath;
    // The root's line has no final name for the name and extension
    // patterns: it asks for the root's own pattern, which the shared check
    // refuses with its text.
    patterns.insert(p.isEmpty() ? Uicommon::ignorePath(p) : f(p));
  }
  // A refused pattern is said in the status bar; the others are still
  // added.
  for (const std::string& p : patterns) {
    try {
      Uicommon::addIgnorePattern(p);
    } catch (const Util::Transient& t) {
      // When several patterns are refused, only the text of the last one is kept.
      refused = t.text;
    }
  }
  // One refresh for all patterns, not one for each, as it may change which rows exist.
  ignoreAndRedisplay();
  if (refused) Trace::status(*refused);
}

void selectProfile(const std::string& name) {
  // A missing file ends the command before anything is disabled or loaded, so the current profile
  // stays in use.
  if (!System::file_exists(System::fspathFromString(Prefs::profilePathname(name)))) {
    Trace::status("Profile " + name + " not found");
    return;
  }
  Trace::status("Loading profile " + name);
  // The lines stay shown, but while the new profile's roots are being
  // connected no command may work on them: Go would propagate the old
  // profile's items between the new roots.
  mainWindow().groups.disableAll();
  loadProfile(name, false);
  // Detection needs the roots of the new profile, so it has to follow the load.
  detectCmd();
}

// Runs detection on selected paths only, by putting them in the path preference for the duration
// of the call and restoring the old value afterwards. The paths are computed first, from the rows
// on display, because detection may replace those rows.
void recheck() {
  const std::vector<Path> paths = recheckPaths(displayedRows());
  Trace::debug("ui", [&] {
    std::string list;
    // Quotes each path and separates them with commas: the paths a and b come out as 'a', 'b'.
    for (std::size_t i = 0; i < paths.size(); i++) list += (i ? ", '" : "'") + paths[i].toString() + "'";
    Util::msg("Rescaning with paths = %s\n", list);
  });
  // Both old values are copied out before the first change; after the set calls below they could
  // no longer be read back.
  const std::vector<Path> oldPath = Prefs::read(Globals::path());
  const bool oldConfirm = Prefs::read(Globals::confirmbigdel());
  Prefs::set(Globals::path(), paths);
  Prefs::set(Globals::confirmbigdel(), false);
  unsynchronizedPaths().reset();
  detectCmd();
  // The restoring relies on detectCmd returning only when it no longer needs the temporary values.
  Prefs::set(Globals::path(), oldPath);
  Prefs::set(Globals::confirmbigdel(), oldConfirm);
  unsynchronizedPaths().reset();
}

// ---------------------------------------------------------------- menus

void buildActionMenu(bool initial) {
  MainWindow& w = mainWindow();
  // The old entries are about to be destroyed with their menu.
  for (auto* g : {&w.groups.action, &w.groups.diff, &w.groups.rescan, &w.groups.details})
    std::erase_if(*g, [](GtkWidget* x) {
      // Entries are matched by pointer, which is why this has to happen while the old widgets
      // still exist. Toolbar buttons in the same groups are not in this list and stay.
      for (GtkWidget* e : actionMenuEntries())
        if (e == x) return true;
      return false;
    });
  // Emptied after the groups are cleaned and before join fills it again with the new entries.
  actionMenuEntries().clear();
  GtkMenuItem* entry = entryOf("_Actions");
  if (!entry) return;
  // Hangs a fresh menu on the existing entry in the menu bar, so the position of "_Actions" does
  // not change.
  auto f = replace_submenu(std::nullopt, "_Actions", entry);
  using O = MenuItemOptions;
  const GdkModifierType none = GdkModifierType(0);

  GtkWidget* all = f->add_image_item(
      "Select _All",
      O{GDK_CONTROL_MASK, GDK_KEY_a,
        [] { gtk_tree_selection_select_all(gtk_tree_view_get_selection(mainWindow().list->view())); }},
      stockImage("gtk-select-all"));
  // Select and deselect belong to the rescan group, not the action group, so they do not depend on
  // whether the direction commands are enabled.
  join(w.groups.rescan, all, true);
  GtkWidget* noneSel = f->add_item(
      "_Deselect All", O{GdkModifierType(GDK_SHIFT_MASK | GDK_CONTROL_MASK), GDK_KEY_a, [] {
                           gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(mainWindow().list->view()));
                         }});
  join(w.groups.rescan, noneSel, true);
  f->add_separator();

  std::string h1 = "local", h2 = "local";
  // On the first build the roots are not read; both hosts stay "local" until a later call with
  // false supplies the real ones.
  if (!initial) {
    const auto roots = Globals::roots();
    h1 = hostOf(roots.first);
    h2 = hostOf(roots.second);
  }
  const auto [ltr, rtl] = propagateLabels(initial, h1, h2);
  GtkWidget* right =
      f->add_image_item("Propagate " + ltr, O{std::nullopt, GDK_KEY_greater, rightAction, "Propagate Left to Right"},
                        stockImage("gtk-go-forward"));
  // The command answers to ">" with or without Shift, and to the plain period as well.
  extraAccel(right, GDK_KEY_greater, GDK_SHIFT_MASK);
  extraAccel(right, GDK_KEY_period, none);
  join(w.groups.action, right, true);
  GtkWidget* left =
      f->add_image_item("Propagate " + rtl, O{std::nullopt, GDK_KEY_less, leftAction, "Propagate Right to Left"},
                        stockImage("gtk-go-back"));
  extraAccel(left, GDK_KEY_less, GDK_SHIFT_MASK);
  extraAccel(left, GDK_KEY_comma, GDK_SHIFT_MASK);
  join(w.groups.action, left, true);
  GtkWidget* skip = f->add_image_item("Do _Not Propagate Changes", O{std::nullopt, GDK_KEY_slash, questionAction},
                                      stockImage("gtk-no"));
  extraAccel(skip, GDK_KEY_minus, GDK_SHIFT_MASK);
  join(w.groups.action, skip, true);
  join(w.groups.action,
       f->add_image_item("_Merge the Files", O{std::nullopt, GDK_KEY_m, mergeAction}, stockImage("gtk-add")), true);
  f->add_separator();

  using C = Recon::dirChoice;
  using K = Recon::prefKind;
  struct Entry {
    const char* label;
    C choice;
    K kind;
  };
  auto entries = [&](std::initializer_list<Entry> list) {
    // Each entry is copied into its handler, because the initializer list is gone when entries
    // returns and the handler runs much later. The label may remain a bare pointer, as it refers
    // to a string literal.
    for (const Entry& e : list)
      join(w.groups.action, f->add_item(e.label, O{std::nullopt, 0, [e] { setDirectionOf(e.choice, e.kind); }}), true);
  };
  entries({{"Resolve Conflicts in Favor of First Root", C::Replica1ToReplica2, K::Prefer},
           {"Resolve Conflicts in Favor of Second Root", C::Replica2ToReplica1, K::Prefer},
           {"Resolve Conflicts in Favor of Most Recently Modified", C::Newer, K::Prefer},
           {"Resolve Conflicts in Favor of Least Recently Modified", C::Older, K::Prefer}});
  f->add_separator();
  entries({{"Force Newer Files to Replace Older Ones", C::Newer, K::Force},
           {"Force Older Files to Replace Newer Ones", C::Older, K::Force}});
  f->add_separator();
  join(w.groups.action,
       f->add_item("_Revert to Zintra's Recommendations", O{std::nullopt, 0,
                                                            [] {
                                                              doAction([](Common::reconItem& ri, Common::replicaDiff&) {
                                                                Recon::revertToDefaultDirection(ri);
                                                              });
                                                            }}),
       true);
  entries({{"Revert to the Merging Default, if Available", C::Merge, K::Force}});
  f->add_separator();
  join(w.groups.diff,
       f->add_image_item("Show _Diffs", O{std::nullopt, GDK_KEY_d, diffCmd}, stockImage("gtk-dialog-info")), true);
  join(w.groups.details,
       f->add_image_item("Detailed _Information", O{std::nullopt, GDK_KEY_i, showDetCommand}, stockImage("gtk-info")),
       true);
  // New widgets start hidden, so a rebuilt menu has to be shown explicitly.
  gtk_widget_show_all(GTK_WIDGET(f->menu()));
}

// Attaches the commands to a window that already has its menus, toolbar and list. Each menu
// section is skipped if its menu is absent. The profile keymap must have been filled by then, or
// no digit entries appear.
void buildCommands() {
  MainWindow& w = mainWindow();
  using O = MenuItemOptions;
  const GdkModifierType none = GdkModifierType(0);

  // "_Help": the manual's sections.
  if (auto f = factoryOf("_Help", none)) {
    for (const Strings::Section& s : Strings::manualSections()) {
      const std::string name = s.name;
      auto show = [name] { documentation(name); };
      if (name == "about") {
        GtkWidget* item = gtk_image_menu_item_new_from_stock("gtk-about", nullptr);
        f->bind(item, "about", O{std::nullopt, 0, show});
      } else if (!name.empty() && !s.title.empty()) {
        f->add_item(s.title, O{std::nullopt, 0, show, name});
      }
    }
  }

  // "_Ignore", under the action lock.
  if (auto f = factoryOf("_Ignore", GDK_SHIFT_MASK)) {
    struct Entry {
      const char* label;
      guint key;
      std::function<std::string(const Path&)> pattern;
    };
    const Entry entries[] = {
        {"Permanently Ignore This _Path", GDK_KEY_i, Uicommon::ignorePath},
        {"Permanently Ignore Files with this _Extension", GDK_KEY_e, Uicommon::ignoreExt},
        {"Permanently Ignore Files with this _Name (in any Dir)", GDK_KEY_n, Uicommon::ignoreName},
    };
    for (const Entry& e : entries) {
      auto pattern = e.pattern;
      // The pattern function is copied through both lambdas, so it is still there when the click
      // comes and when the lock is granted. The selected rows are read only once the lock is held.
      join(w.groups.action, f->add_item(e.label, O{GDK_SHIFT_MASK, e.key,
                                                   [pattern] { getLock([pattern] { addRegExpByPath(pattern); }); }}));
    }
  }

  // "S_ort", under the action lock.
  if (auto f = factoryOf("S_ort", none)) {
    const std::pair<const char*, void (*)()> entries[] = {{"Sort by _Name", Sortri::sortByName},
                                                          {"Sort by _Size", Sortri::sortBySize},
                                                          {"Sort Ne_w Entries First", Sortri::sortNewFirst},
                                                          {"_Default Ordering", Sortri::restoreDefaultSettings}};
    for (const auto& [label, change] : entries) {
      auto c = change;
      join(w.groups.rescan, f->add_item(label, O{std::nullopt, 0, [c] {
                                                   getLock([c] {
                                                     // The ordering is changed and the list redrawn under
                                                     // one lock, so no other locked operation sees the
                                                     // rows in between.
                                                     c();
                                                     sortAndRedisplay();
                                                   });
                                                 }}));
    }
  }

  // The toolbar.
  GtkToolbar* bar = w.toolbar;
  // The buttons share commands and groups with the menu entries, so both are enabled and greyed
  // out together. They join without the action menu mark and therefore survive a rebuild of that
  // menu.
  addToolButton(bar, "Left to Right", "Propagate selected items\nfrom the left replica to the right one",
                "gtk-go-forward", rightAction, w.groups.action);
  addToolButton(bar, "Skip", "Skip selected items", "gtk-no", questionAction, w.groups.action);
  addToolButton(bar, "Right to Left", "Propagate selected items\nfrom the right replica to the left one", "gtk-go-back",
                leftAction, w.groups.action);
  addToolButton(bar, "Merge", "Merge selected files", "gtk-add", mergeAction, w.groups.action);
  addSpace(bar);
  addToolButton(bar, "Diff", "Compare the two files at each replica", "gtk-dialog-info", diffCmd, w.groups.diff);
  addToolButton(bar, "Details", "Show detailed information about\nan item, when available", "gtk-info", showDetCommand,
                w.groups.details);
  addSpace(bar);
  addToolButton(bar, "Go", "Perform the synchronization", "gtk-execute", go, w.groups.go);
  addToolButton(bar, "Rescan", "Check for updates", "gtk-refresh", rescan, w.groups.rescan);
  addSpace(bar);
  addToolButton(bar, "Change Profile", "Select a different profile", "gtk-open", profileChange, w.groups.rescan);

  // Built with placeholder hosts, and after the toolbar, whose buttons are already in the groups
  // by now.
  buildActionMenu(true);

  // "_Synchronization".
  if (auto f = factoryOf("_Synchronization", none)) {
    join(w.groups.go, f->add_image_item("_Go", O{std::nullopt, GDK_KEY_g, go}, stockImage("gtk-execute")));
    join(w.groups.rescan, f->add_image_item("_Rescan", O{std::nullopt, GDK_KEY_r, rescan}, stockImage("gtk-refresh")));
    join(w.groups.rescan, f->add_item("_Detect Updates and Proceed (Without Waiting)", O{std::nullopt, GDK_KEY_a, [] {
                                                                                           // The reload comes first so that it cannot undo the
                                                                                           // batch setting, and the setting comes before
                                                                                           // detection so that detection already sees it.
                                                                                           reloadProfile();
                                                                                           Prefs::set(Globals::batch(),
                                                                                                      true);
                                                                                           detectCmd();
                                                                                         }}));
    join(w.groups.rescan, f->add_item("Re_check Unsynchronized Items", O{std::nullopt, GDK_KEY_f, recheck}));
    f->add_separator();
    join(w.groups.rescan,
         f->add_image_item("Change _Profile...", O{std::nullopt, GDK_KEY_p, profileChange}, stockImage("gtk-open")));
    const auto& keymap = profileKeymap();
    // Only bound digits get an entry: with keys 1 and 4 in use, the menu gains two lines, in the
    // order of the digits.
    for (int d = 0; d < 10; d++)
      if (const ProfileSlot& slot = keymap[static_cast<std::size_t>(d)]) fastProf(slot->first, d, *f);
    f->add_separator();
    // This entry and Quit join no group, so they remain usable while the other commands are
    // disabled.
    f->add_item("Show _Statistics", O{std::nullopt, 0, [] { gtk_widget_show(mainWindow().stats.window); }});
    f->add_separator();
    GtkWidget* quit = f->add_image_item("_Quit", O{std::nullopt, GDK_KEY_q, safeExit}, stockImage("gtk-quit"));
    extraAccel(quit, GDK_KEY_q, GDK_CONTROL_MASK);
  }

  // "Expert", when the window was built in expert mode.
  if (auto f = factoryOf("Expert", none)) {
    for (const char* c : {"all", "verbose", "update"}) {
      // The literal is copied into a string that the handler keeps. The initial tick shows whether
      // the category is traced at this moment.
      const std::string category = c;
      f->add_check_item("Debug '" + category + "'", Trace::enabled(category), O{},
                        [category](bool on) { Trace::enable(category, on); });
    }
    f->add_separator();
    f->add_item("Show memory/GC stats", O{std::nullopt, 0, gcStats});
  }

  // The list's arrow keys change the selected lines and never move its
  // cursor.
  Gtkglue::connect<gboolean(GtkWidget*, GdkEventKey*)>(w.list->view(), "key-press-event",
                                                       [](GtkWidget*, GdkEventKey* e) -> gboolean {
                                                         // Returning TRUE stops the tree view's own handling
                                                         // of the key; other keys return FALSE and keep their
                                                         // usual effect.
                                                         if (e->keyval == GDK_KEY_Left) {
                                                           leftAction();
                                                           return TRUE;
                                                         }
                                                         if (e->keyval == GDK_KEY_Right) {
                                                           rightAction();
                                                           return TRUE;
                                                         }
                                                         return FALSE;
                                                       });
  Gtkglue::connect<gboolean(GtkWidget*, GdkEvent*)>(w.window, "delete-event", [](GtkWidget*, GdkEvent*) -> gboolean {
    // TRUE keeps GTK from destroying the window by default, so closing takes the same route as
    // Quit and safeExit decides what happens.
    safeExit();
    return TRUE;
  });
}

}  // namespace Uigtk2
