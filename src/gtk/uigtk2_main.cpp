// The main window: its layout, the item list, the details pane, the
// command groups' sensitivity and the status bar.
#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "gtk/pixmaps.hpp"
#include "gtk/uigtk2.hpp"
#include "gtk/uigtk2_windows.hpp"
#include "remote/globals.hpp"
#include "support/unicode.hpp"
#include "zbase/prefs.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Uigtk2 {

// Index i here is also line i of the item list once displayMain has run, and the redisplay
// functions count on that. The vector is allocated once and never freed, so no destructor runs on
// it at program end.
std::vector<rowState>& displayedRows() {
  static auto* rows = new std::vector<rowState>;
  return *rows;
}

// ---------------------------------------------------------------- texts and rules

ProfileTexts profileTexts(const std::optional<std::string>& profile, const std::string& label) {
  // Without a profile the label is ignored. Otherwise "work" with no label gives "work", "work"
  // with the label "Home" gives "work (Home)", and "default" with the label "Home" gives just
  // "Home".
  const std::string p = profile.value_or("");
  std::string s;
  if (p.empty())
    s = "";
  else if (label.empty())
    s = p;
  else if (p == "default")
    s = label;
  else
    s = fmt::format("{} ({})", p, label);
  if (s.empty()) return {capitalizedName(), "No profile"};
  return {fmt::format("{} [{}]", capitalizedName(), s), "Profile: " + s};
}

std::vector<std::string> columnTitles(const std::string& rootsLine) {
  // substr throws when it starts past the end, so a short line gives an empty title instead. The
  // first root takes at most 12 bytes from 0, the second at most 12 from 15.
  auto part = [&](std::size_t from) { return from < rootsLine.size() ? rootsLine.substr(from, 12) : std::string(); };
  return {" " + Unicode::protect(part(0)) + " ", "  Action  ", " " + Unicode::protect(part(15)) + " ",
          "  Status  ", " Path"};
}

int listHeight(int lineHeight, std::int64_t height) {
  // The result has room for one line more than asked, one pixel more for each line, and 10 pixels
  // besides: 20 lines of 16 pixels give 17 * 21 + 10 = 367. A negative height counts as 0 and
  // gives 27.
  const std::int64_t n = std::max<std::int64_t>(height, 0);
  const std::int64_t h = std::max(lineHeight, 0);
  // In 64 bits the largest product, about 2^62, still fits; the result is then cut to 32767.
  const std::int64_t px = (h + 1) * (std::min<std::int64_t>(n, INT_MAX) + 1) + 10;
  return static_cast<int>(std::min<std::int64_t>(px, G_MAXINT16));
}

Columns columnsOf(const std::vector<rowState>& rows, int i) {
  const rowState& row = rows.at(static_cast<std::size_t>(i));
  // The texts are made from the item together with the path of the line above, so they may have to
  // be worked out anew when that line changes.
  const Path prev = i == 0 ? Path::empty() : rows[static_cast<std::size_t>(i - 1)].item.firstPath;
  const auto texts = Uicommon::reconItem2stringList(prev, row.item);
  Columns c;
  // texts[1] is passed over: the action is drawn as an arrow, chosen from c.action.
  c.replica1 = texts[0];
  c.replica2 = texts[2];
  c.path = texts[3];
  if (const auto* d = std::get_if<Common::Different>(&row.item.outcome)) {
    const bool partial = !d->diff.errorList1.empty() || !d->diff.errorList2.empty();
    c.action = Uicommon::direction2action(partial, d->diff.currentDirection);
    // Status 1 is success and 2 is failure. A conflict gets neither, even when it has a result.
    if (!Common::isConflict(d->diff.currentDirection) && row.result) c.status = row.result->failed ? 2 : 1;
  } else {
    c.action = {Uicommon::DisplayKind::ShowError, false};
  }
  return c;
}

Arrow arrowOf(const rowState& row, const Uicommon::displayAction& action) {
  bool changed = false;
  // "Changed" means that the direction is no longer the default one; arrowImage then picks the
  // blue drawing.
  if (const auto* d = std::get_if<Common::Different>(&row.item.outcome))
    changed = !(d->diff.currentDirection == d->diff.defaultDirection);
  using K = Uicommon::DisplayKind;
  switch (action.kind) {
    case K::ShowError: return {ArrowIcon::Failure, changed};
    case K::ShowMerge: return {ArrowIcon::Merge, changed};
    case K::ShowSkip: return {ArrowIcon::Question, changed};
    // Only the two copying directions have an orange form for a partial action; the other kinds
    // ignore the flag.
    case K::ShowLeftToRight: return {action.partial ? ArrowIcon::OrangeRight : ArrowIcon::Right, changed};
    case K::ShowRightToLeft: return {action.partial ? ArrowIcon::OrangeLeft : ArrowIcon::Left, changed};
  }
  return {ArrowIcon::Failure, changed};
}

// A line that already has a result, good or bad, takes no more actions, and neither does a problem
// item.
bool actionPossible(const rowState& row) {
  return !row.result && std::holds_alternative<Common::Different>(row.item.outcome);
}

GroupStates groupStates(const std::vector<rowState>& rows, const std::set<int>& selection) {
  GroupStates g;
  // With several lines selected, action is on as soon as one of them can take it, and indices
  // outside rows are passed over. The function then returns without working out diff and details,
  // which concern a single line.
  if (selection.size() != 1) {
    for (int i : selection)
      if (i >= 0 && static_cast<std::size_t>(i) < rows.size() && actionPossible(rows[static_cast<std::size_t>(i)]))
        g.action = true;
    return g;
  }
  const rowState& row = rows.at(static_cast<std::size_t>(*selection.begin()));
  const auto* d = std::get_if<Common::Different>(&row.item.outcome);
  // Details exist for a problem item (d is null), for errors found in either root, and for a
  // failed result.
  g.details = !d || !d->diff.errorList1.empty() || !d->diff.errorList2.empty() || (row.result && row.result->failed);
  g.action = actionPossible(row);
  // g.action is true only when d is set, so testing it first keeps the two tests after it from
  // following a null pointer.
  g.diff = g.action && d->diff.content1.kind == Fileinfo::typ::FILE && d->diff.content2.kind == Fileinfo::typ::FILE;
  return g;
}

DetailsText detailsOf(const rowState& row) {
  DetailsText t;
  t.path = transcodeFilename(row.item.firstPath.toString());
  std::string text;
  // The message of a failure takes the place of the item's own details.
  if (row.result && row.result->failed) {
    text = row.result->message;
  } else {
    text = Uicommon::details2string(row.item, "  ");
    t.monospace = std::holds_alternative<Common::Different>(row.item.outcome);
  }
  // One final line break is dropped, so the pane does not end in an empty line; updateDetails adds
  // the break between path and text itself.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) t.rest = transcode(text);
  return t;
}

std::pair<std::string, std::string> detCommandOf(const rowState& row) {
  const std::string p = transcodeFilename(row.item.firstPath.toString());
  // The order matters: the detail of a failed result goes before all else, and the problem case
  // must return before std::get below, which throws when the item holds another alternative.
  if (row.result && row.result->failed && row.result->detail)
    return {"Merge execution details for file " + p, *row.result->detail};
  if (const auto* pr = std::get_if<Common::Problematic>(&row.item.outcome))
    return {"Errors for file " + p, pr->message};
  const auto& d = std::get<Common::Different>(row.item.outcome).diff;
  std::vector<std::string> lines;
  if (row.result && row.result->failed) lines.push_back(row.result->message);
  for (const auto& e : d.errorList1) lines.push_back("[root 1]: " + e + "\n");
  for (const auto& e : d.errorList2) lines.push_back("[root 2]: " + e + "\n");
  std::string text;
  // Error lines end in a line break and get another between them, so two errors stand a blank line
  // apart.
  for (std::size_t i = 0; i < lines.size(); i++) text += (i ? "\n" : "") + lines[i];
  return {"Errors for file " + p, text};
}

std::string formatStatus(const std::string& major, const std::string& minor) {
  return Util::padto(30, major + "  ") + minor;
}

double scrollFraction(int i, int r) {
  const double p = r < 2 ? 0.0 : (i + 0.5) / (r - 1);
  return std::min(p, 1.0);
}

double rowVisibleValue(double lower, double upper, double pageSize, int i, int r) {
  const double v = lower + (upper - lower) * i / (r + 1);
  return std::min(v, upper - pageSize);
}

std::optional<int> nextInterestingOf(const std::vector<rowState>& rows, std::optional<int> current, bool autoPref) {
  // Starts after current, or at 0 without one, and does not wrap round. With autoPref only
  // conflicts count, otherwise every line that is not a problem: for two plain changes and a
  // conflict, starting from current 0, the answer is 2 with autoPref and 1 without.
  for (std::size_t i = current ? static_cast<std::size_t>(*current + 1) : 0; i < rows.size(); i++) {
    const auto* d = std::get_if<Common::Different>(&rows[i].item.outcome);
    if (d && (!autoPref || Common::isConflict(d->diff.currentDirection))) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::pair<std::vector<rowState>, std::optional<int>> dropIgnored(const std::vector<rowState>& rows,
                                                                 std::optional<int> current,
                                                                 const std::function<bool(const Path&)>& ignored) {
  std::vector<rowState> kept;
  // Each line dropped above the current one moves it up by one.  (Counting
  // against the moving number instead would pick another line once two
  // lines above it go.)
  int r = current.value_or(0);
  for (std::size_t i = 0; i < rows.size(); i++) {
    if (ignored(rows[i].item.firstPath)) {
      if (current && static_cast<int>(i) < *current) r--;
    } else {
      kept.push_back(rows[i]);
    }
  }
  if (!current || kept.empty()) return {std::move(kept), std::nullopt};
  const int sel = std::min(r, static_cast<int>(kept.size()) - 1);
  return {std::move(kept), sel};
}

// ---------------------------------------------------------------- the item list

namespace {
// Store columns: the five cells, column 3 as an image and a text.
enum { C_R1, C_ACTION, C_R2, C_STATUS_IMAGE, C_STATUS_TEXT, C_PATH, C_COUNT };
// Five view columns map to six store columns, since the status cell has both an image and a text;
// the image flag matters for column 3 alone.
int storeColumn(int column, bool image) {
  switch (column) {
    case 0: return C_R1;
    case 1: return C_ACTION;
    case 2: return C_R2;
    case 3: return image ? C_STATUS_IMAGE : C_STATUS_TEXT;
    default: return C_PATH;
  }
}
}  // namespace

ItemList::ItemList() {
  // The types stand in the order of the store column enum; a change to one needs the same change
  // in the other.
  store_ = gtk_list_store_new(C_COUNT, G_TYPE_STRING, GDK_TYPE_PIXBUF, G_TYPE_STRING, GDK_TYPE_PIXBUF, G_TYPE_STRING,
                              G_TYPE_STRING);
  view_ = GTK_TREE_VIEW(gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_)));
  gtk_tree_view_set_headers_visible(view_, TRUE);
  // Letters are the window's commands: one pressed while its command is
  // off must not open the list's search box, which would then take every
  // key that follows.
  gtk_tree_view_set_enable_search(view_, FALSE);
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(view_), GTK_SELECTION_MULTIPLE);
  for (int c = 0; c < 5; c++) {
    GtkTreeViewColumn* col = gtk_tree_view_column_new();
    // Column 1 gets an image alone, column 3 an image followed by a text, and the rest a text
    // alone.
    if (c == 1 || c == 3) {
      GtkCellRenderer* img = gtk_cell_renderer_pixbuf_new();
      gtk_tree_view_column_pack_start(col, img, FALSE);
      gtk_tree_view_column_add_attribute(col, img, "pixbuf", storeColumn(c, true));
    }
    if (c != 1) {
      GtkCellRenderer* txt = gtk_cell_renderer_text_new();
      if (c == 3) g_object_set(txt, "xalign", 0.5, nullptr);
      gtk_tree_view_column_pack_start(col, txt, TRUE);
      gtk_tree_view_column_add_attribute(col, txt, "text", storeColumn(c, false));
    }
    if (c == 1 || c == 3) gtk_tree_view_column_set_alignment(col, 0.5f);
    gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_AUTOSIZE);
    gtk_tree_view_column_set_clickable(col, FALSE);
    gtk_tree_view_append_column(view_, col);
  }
  // The handler keeps this pointer, so the list object must live as long as the view can report
  // selections.
  Gtkglue::connect<void(GtkTreeSelection*)>(gtk_tree_view_get_selection(view_), "changed",
                                             [this](GtkTreeSelection*) { selectionChanged(); });
}

int ItemList::rows() const { return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store_), nullptr); }

void ItemList::freeze() {
  if (frozen_) return;
  // Set before the model is taken away: that can empty the view's selection, and selectionChanged
  // must ignore it so that selected_ survives.
  frozen_ = true;
  // The view gives up its reference together with the model; this one holds the store until thaw
  // has handed it back.
  g_object_ref(store_);
  gtk_tree_view_set_model(view_, nullptr);  // a detached store redraws nothing
}

void ItemList::thaw() {
  if (!frozen_) return;
  // Still frozen while the view takes the store back: the selection it
  // reports meanwhile is not the user's.
  gtk_tree_view_set_model(view_, GTK_TREE_MODEL(store_));
  g_object_unref(store_);
  frozen_ = false;
  // The rows selected while frozen, now that the view shows the store again.
  GtkTreeSelection* sel = gtk_tree_view_get_selection(view_);
  // Loops over a copy, because each selection here can run selectionChanged, which replaces
  // selected_ by what the view shows so far: with {1, 3}, selecting 1 leaves {1} and reports 3 as
  // unselected until its turn comes.
  for (int r : std::set<int>(selected_)) {
    GtkTreePath* p = gtk_tree_path_new_from_indices(r, -1);
    gtk_tree_selection_select_path(sel, p);
    gtk_tree_path_free(p);
  }
}

void ItemList::clear() {
  // The selection goes first, so onUnselect hears of the lines while they still exist.
  unselectAll();
  gtk_list_store_clear(store_);
}

// Adds at the top, so the list is filled from the last line to the first. The line numbers in
// selected_ are not moved along.
void ItemList::prepend(const std::string& r1, const std::string& r2, const std::string& path) {
  GtkTreeIter it;
  gtk_list_store_insert_with_values(store_, &it, 0, C_R1, r1.c_str(), C_R2, r2.c_str(), C_STATUS_TEXT, "", C_PATH,
                                    path.c_str(), -1);
}

void ItemList::prepend(const std::string& r1, GdkPixbuf* action, const std::string& r2, GdkPixbuf* status,
                       const std::string& statusText, const std::string& path) {
  GtkTreeIter it;
  // A status image leaves the text empty, so the status cell shows one or the other, not both.
  gtk_list_store_insert_with_values(store_, &it, 0, C_R1, r1.c_str(), C_ACTION, action, C_R2, r2.c_str(),
                                    C_STATUS_IMAGE, status, C_STATUS_TEXT, status ? "" : statusText.c_str(), C_PATH,
                                    path.c_str(), -1);
}

bool ItemList::iter(int row, GtkTreeIter* it) const {
  // Answers false for a line outside the list, and the callers then do nothing or return an empty
  // value. Negative numbers are stopped before GTK+ sees them.
  return row >= 0 && gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store_), it, nullptr, row);
}

void ItemList::setText(int row, int column, const std::string& text) {
  GtkTreeIter it;
  if (!iter(row, &it)) return;
  // Writes both halves of the status cell, or an old image would stay beside the new text;
  // setImage does the reverse.
  if (column == 3)
    gtk_list_store_set(store_, &it, C_STATUS_IMAGE, nullptr, C_STATUS_TEXT, text.c_str(), -1);
  else
    gtk_list_store_set(store_, &it, storeColumn(column, false), text.c_str(), -1);
}

std::string ItemList::text(int row, int column) const {
  GtkTreeIter it;
  if (!iter(row, &it)) return "";
  gchar* t = nullptr;
  // gtk_tree_model_get hands out a string that the caller has to free, hence the holder.
  gtk_tree_model_get(GTK_TREE_MODEL(store_), &it, storeColumn(column, false), &t, -1);
  Gtkglue::Chars held(t);
  return held.str();
}

void ItemList::setImage(int row, int column, GdkPixbuf* image) {
  GtkTreeIter it;
  if (!iter(row, &it)) return;
  if (column == 3)
    gtk_list_store_set(store_, &it, C_STATUS_IMAGE, image, C_STATUS_TEXT, "", -1);
  else
    gtk_list_store_set(store_, &it, storeColumn(column, true), image, -1);
}

// The pointer returned is borrowed: it counts on the image still being held elsewhere, as by its
// cell. A missing line or an empty cell gives null.
GdkPixbuf* ItemList::image(int row, int column) const {
  GtkTreeIter it;
  if (!iter(row, &it)) return nullptr;
  GdkPixbuf* p = nullptr;
  gtk_tree_model_get(GTK_TREE_MODEL(store_), &it, storeColumn(column, true), &p, -1);
  if (p) g_object_unref(p);  // the store keeps its own reference
  return p;
}

void ItemList::setTitle(int column, const std::string& title) {
  GtkTreeViewColumn* col = gtk_tree_view_get_column(view_, column);
  gtk_tree_view_column_set_title(col, title.c_str());
  gtk_tree_view_column_set_clickable(col, FALSE);
  gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_AUTOSIZE);
}

// Adds the line to the selection; earlier lines stay selected. With a view attached, the change
// comes back through selectionChanged, which calls onSelect; while frozen, this function calls it
// directly, and only for a line not yet selected.
void ItemList::selectRow(int row) {
  if (frozen_) {
    // No view to tell: the line is selected once the store is shown again.
    if (selected_.insert(row).second && onSelect) onSelect(row);
    return;
  }
  GtkTreePath* p = gtk_tree_path_new_from_indices(row, -1);
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(view_), p);
  gtk_tree_path_free(p);
}

void ItemList::unselectAll() {
  if (frozen_) {
    // A copy, since the loop erases from the set. Each line has left selected_ before onUnselect
    // hears of it.
    for (int r : std::set<int>(selected_)) {
      selected_.erase(r);
      if (onUnselect) onUnselect(r);
    }
    return;
  }
  gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(view_));
}

void ItemList::selectionChanged() {
  if (frozen_) return;
  std::set<int> now;
  GList* paths = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(view_), nullptr);
  for (GList* l = paths; l; l = l->next) {
    auto* p = static_cast<GtkTreePath*>(l->data);
    now.insert(gtk_tree_path_get_indices(p)[0]);
    gtk_tree_path_free(p);
  }
  g_list_free(paths);
  const std::set<int> before = selected_;
  // The new set is in place before the callbacks run, and losses are reported before gains: going
  // from {2} to {5} calls onUnselect(2), then onSelect(5).
  selected_ = now;
  for (int r : before)
    if (!now.count(r) && onUnselect) onUnselect(r);
  for (int r : now)
    if (!before.count(r) && onSelect) onSelect(r);
}

void ItemList::scrollToFraction(double f) {
  GtkAdjustment* a = gtk_tree_view_get_vadjustment(view_);
  if (!a) return;
  // The fraction covers the scrollable range, not the full height: with lower 0, upper 1000 and
  // page 200, 0.5 gives 400. A list shorter than its page could give a value below lower, which
  // the next line lifts.
  const double v = a->lower + (a->upper - a->page_size - a->lower) * f;
  gtk_adjustment_set_value(a, std::max(a->lower, v));
}

bool ItemList::rowFullyVisible(int row) const {
  GdkRectangle visible, cell;
  gtk_tree_view_get_visible_rect(view_, &visible);
  GtkTreePath* p = gtk_tree_path_new_from_indices(row, -1);
  gtk_tree_view_get_background_area(view_, p, nullptr, &cell);
  gtk_tree_path_free(p);
  // Cell coordinates are the bin window's; the visible rectangle's start at
  // the top of the list.
  gint tx = 0, ty = 0;
  gtk_tree_view_convert_bin_window_to_tree_coords(view_, cell.x, cell.y, &tx, &ty);
  return ty >= visible.y && ty + cell.height <= visible.y + visible.height;
}

void ActionGroups::set(const std::vector<GtkWidget*>& g, bool sensitive) {
  for (GtkWidget* w : g) gtk_widget_set_sensitive(w, sensitive ? TRUE : FALSE);
}

// updateButtons can later switch action, diff and details back on to suit the selection; it does
// not touch go and rescan.
void ActionGroups::disableAll() {
  for (const auto* g : {&action, &diff, &go, &rescan, &details}) set(*g, false);
}

// ---------------------------------------------------------------- building

namespace {

MainWindow*& theWindow() {
  static MainWindow* w = nullptr;
  return w;
}

Gtkglue::Object<GdkPixbuf> pixbufOf(const Pixmaps::Xpm& xpm) {
  std::vector<const char*> lines;
  // The pointers lead into the strings of xpm, so those must stay unchanged until the data are
  // parsed.
  for (const auto& l : xpm) lines.push_back(l.c_str());
  GdkPixbuf* p = gdk_pixbuf_new_from_xpm_data(lines.data());
  auto o = Gtkglue::Object<GdkPixbuf>::adopt(p);
  if (p) g_object_unref(p);  // adopt took its own reference
  return o;
}

MainWindow::Pair pairOf(Pixmaps::Xpm (*image)(const std::string&), const char* colour) {
  return {pixbufOf(image(colour)), pixbufOf(image("8888FF"))};
}

}  // namespace

// createToplevelWindow must have run before: until then the pointer is null.
MainWindow& mainWindow() { return *theWindow(); }

std::unique_ptr<gMenuFactory> add_submenu(std::optional<GdkModifierType> modi, const std::string& label) {
  MainWindow& w = mainWindow();
  auto [menu, entry] = w.menus->add_submenu(label);
  // Remembered by label, so that replace_submenu can find the record. The menu stays reachable
  // here even when the caller drops the returned factory, as createToplevelWindow does.
  w.submenus.push_back({label, {menu, entry}});
  return std::make_unique<gMenuFactory>(
      GTK_MENU_SHELL(menu), MenuFactoryOptions{w.menus->accel_group(), w.menus->accel_path() + label + "/",
                                               modi.value_or(GdkModifierType(0))});
}

std::unique_ptr<gMenuFactory> replace_submenu(std::optional<GdkModifierType> modi, const std::string& label,
                                              GtkMenuItem* entry) {
  MainWindow& w = mainWindow();
  GtkMenu* menu = w.menus->replace_submenu(entry);
  // Only the menu in the record changes; its entry stays. The accelerator path is built from the
  // label just as in add_submenu, so the new menu keeps the same path.
  for (auto& [l, m] : w.submenus)
    if (l == label) m.first = menu;
  return std::make_unique<gMenuFactory>(
      GTK_MENU_SHELL(menu), MenuFactoryOptions{w.menus->accel_group(), w.menus->accel_path() + label + "/",
                                               modi.value_or(GdkModifierType(0))});
}

MainWindow& createToplevelWindow() {
  // A second call builds nothing and returns the window already made.
  if (theWindow()) return *theWindow();
  auto* w = new MainWindow;
  // Set before the window is filled, because functions called below, such as add_submenu and
  // displayNewProfileLabel, reach it through mainWindow().
  theWindow() = w;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(win);
  gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  setToplevelWindow(w->window);
  if (Util::osKind() != Util::OsKind::Win32) gtk_window_set_icon(w->window, icon());

  GtkWidget* vbox = gtk_vbox_new(FALSE, 0);
  gtk_container_add(GTK_CONTAINER(win), vbox);
  w->stats = statistics();

  // The top row: menu bar and profile label.
  GtkWidget* top = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), top, FALSE, FALSE, 0);
  w->menuBar = gtk_menu_bar_new();
  gtk_box_pack_start(GTK_BOX(top), w->menuBar, TRUE, TRUE, 0);
  w->menus = std::make_unique<gMenuFactory>(GTK_MENU_SHELL(w->menuBar),
                                            MenuFactoryOptions{nullptr, "<DEFAULT ROOT>/", GdkModifierType(0)});
  gtk_window_add_accel_group(w->window, w->menus->accel_group());
  w->profileLabel = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(top), w->profileLabel, FALSE, FALSE, 2);
  displayNewProfileLabel();
  for (const char* m : {"_Synchronization", "_Actions", "_Ignore", "S_ort", "_Help"}) {
    const std::string label = m;
    add_submenu(label == "_Ignore" ? std::optional<GdkModifierType>(GDK_SHIFT_MASK) : std::nullopt, label);
  }
  if (Prefs::read(Uicommon::expertPref())) add_submenu(std::nullopt, "Expert");

  // The toolbar, detachable.
  GtkWidget* handle = gtk_handle_box_new();
  gtk_box_pack_start(GTK_BOX(vbox), handle, FALSE, FALSE, 0);
  w->toolbar = GTK_TOOLBAR(gtk_toolbar_new());
  gtk_toolbar_set_orientation(w->toolbar, GTK_ORIENTATION_HORIZONTAL);
  gtk_toolbar_set_style(w->toolbar, GTK_TOOLBAR_BOTH);
  gtk_toolbar_set_tooltips(w->toolbar, TRUE);
  gtk_container_add(GTK_CONTAINER(handle), GTK_WIDGET(w->toolbar));

  // The item list takes every extra pixel of height.
  w->list = std::make_unique<ItemList>();
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_container_add(GTK_CONTAINER(scroll), GTK_WIDGET(w->list->view()));
  gtk_box_pack_start(GTK_BOX(vbox), scroll, TRUE, TRUE, 0);
  // Blank headers to begin with: 34 characters cover both root fields, which end at 12 and 27. The
  // list must exist by now, as the titles go straight to it.
  setMainWindowColumnHeaders(std::string(34, ' '));

  // The details pane.
  GtkWidget* dscroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(dscroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(dscroll), GTK_SHADOW_IN);
  w->details = GTK_TEXT_VIEW(gtk_text_view_new());
  gtk_text_view_set_editable(w->details, FALSE);
  // The pane cannot take the focus, so clicking it does not draw the keyboard away from the list.
  GTK_WIDGET_UNSET_FLAGS(GTK_WIDGET(w->details), GTK_CAN_FOCUS);
  gtk_container_add(GTK_CONTAINER(dscroll), GTK_WIDGET(w->details));
  gtk_box_pack_start(GTK_BOX(vbox), dscroll, FALSE, FALSE, 0);
  {
    PangoContext* ctx = gtk_widget_get_pango_context(GTK_WIDGET(w->details));
    PangoFontMetrics* m = pango_context_get_metrics(ctx, GTK_WIDGET(w->details)->style->font_desc, nullptr);
    const int cw = pango_font_metrics_get_approximate_char_width(m);
    const int lh = pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m);
    pango_font_metrics_unref(m);
    gtk_widget_set_size_request(GTK_WIDGET(w->details), PANGO_PIXELS(cw * 112), PANGO_PIXELS(lh * 3));
  }
  GtkTextBuffer* buf = gtk_text_view_get_buffer(w->details);
  w->plainTag = gtk_text_buffer_create_tag(buf, nullptr, nullptr);
  w->monoTag = gtk_text_buffer_create_tag(buf, nullptr, "font", "monospace", nullptr);
  w->wrapTag = gtk_text_buffer_create_tag(buf, nullptr, "wrap-mode", GTK_WRAP_WORD, nullptr);

  // The bottom row: progress and status.
  GtkWidget* bottom = gtk_hbox_new(FALSE, 0);
  gtk_box_pack_start(GTK_BOX(vbox), bottom, FALSE, FALSE, 0);
  w->progressBar = GTK_PROGRESS_BAR(gtk_progress_bar_new());
  {
    PangoContext* ctx = gtk_widget_get_pango_context(GTK_WIDGET(w->progressBar));
    PangoFontMetrics* m = pango_context_get_metrics(ctx, GTK_WIDGET(w->progressBar)->style->font_desc, nullptr);
    const int cw = pango_font_metrics_get_approximate_char_width(m);
    const int lh = pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m);
    pango_font_metrics_unref(m);
    gtk_widget_set_size_request(GTK_WIDGET(w->progressBar), PANGO_PIXELS(cw * 28), PANGO_PIXELS(lh));
  }
  gtk_progress_bar_set_pulse_step(w->progressBar, 0.02);
  gtk_box_pack_start(GTK_BOX(bottom), GTK_WIDGET(w->progressBar), FALSE, FALSE, 0);
  w->statusBar = GTK_STATUSBAR(gtk_statusbar_new());
  gtk_box_pack_start(GTK_BOX(bottom), GTK_WIDGET(w->statusBar), TRUE, TRUE, 0);
  w->statusContext = gtk_statusbar_get_context_id(w->statusBar, "status");
  // An empty text to start with, so the first displayStatus has something to pop.
  gtk_statusbar_push(w->statusBar, w->statusContext, "");

  // From here on messages can reach displayStatus, which needs the status bar and progress bar
  // built above.
  Trace::setMessageDisplayer(displayStatus);
  Trace::setStatusFormatter(formatStatus);
  Trace::setEchoLog(false);

  // The list's selection and focus.
  w->list->onSelect = [w](int r) {
    selection().insert(r);
    if (!w->selectingByProgram) updateDetails();
  };
  w->list->onUnselect = [w](int r) {
    selection().erase(r);
    if (!w->selectingByProgram) updateDetails();
  };
  Gtkglue::connect<gboolean(GtkWidget*, GdkEvent*)>(w->list->view(), "focus-in-event", [w](GtkWidget*, GdkEvent*) {
    w->listHasFocus = true;
    // Put off until GTK+ is idle, and run once, since it returns false. If the list still has the
    // focus then, select picks the current line only when nothing is selected.
    Gtkglue::addIdle([] {
      if (auto r = currentRow()) select(*r, false);
      return false;
    });
    // FALSE lets GTK+ go on with its own handling of the focus.
    return FALSE;
  });
  Gtkglue::connect<gboolean(GtkWidget*, GdkEvent*)>(w->list->view(), "focus-out-event", [w](GtkWidget*, GdkEvent*) {
    w->listHasFocus = false;
    return FALSE;
  });

  w->right = pairOf(Pixmaps::copyAB, "00dd00");
  w->left = pairOf(Pixmaps::copyBA, "00dd00");
  w->orangeRight = pairOf(Pixmaps::copyAB, "ff9303");
  w->orangeLeft = pairOf(Pixmaps::copyBA, "ff9303");
  w->question = pairOf(Pixmaps::ignore, "ff2040");
  w->merge = pairOf(Pixmaps::mergeLogo, "00dd00");
  w->success = pixbufOf(Pixmaps::success());
  w->failure = pixbufOf(Pixmaps::failure());
  // The same image twice, so a failure looks alike whether or not its direction was changed.
  w->failurePair = {w->failure, w->failure};

  Zutil::setProgressPrinter(showProgress);
  buildCommands();
  w->groups.disableAll();
  w->profileLoadHook = [] {
    displayNewProfileLabel();
    setMainWindowColumnHeaders(Uicommon::roots2string());
    buildActionMenu(false);
  };
  // Only stored here, not run. When it runs, title, headers and action menu are brought up to date
  // before detectCmd starts.
  w->startup = [w] {
    w->profileLoadHook();
    gtk_widget_grab_focus(GTK_WIDGET(w->list->view()));
    detectCmd();
  };
  gtk_widget_show_all(win);
  return *w;
}

// ---------------------------------------------------------------- operations

void displayNewProfileLabel() {
  MainWindow& w = mainWindow();
  const ProfileTexts t = profileTexts(Prefs::selectedProfile(), Prefs::read(Uicommon::labelPref()));
  gtk_window_set_title(w.window, transcode(t.title).c_str());
  gtk_label_set_text(GTK_LABEL(w.profileLabel), transcode(t.label).c_str());
}

void setMainWindowColumnHeaders(const std::string& rootsLine) {
  const auto titles = columnTitles(rootsLine);
  for (int c = 0; c < 5; c++) mainWindow().list->setTitle(c, titles[static_cast<std::size_t>(c)]);
  sizeMainWindow();
}

void sizeMainWindow() {
  GtkWidget* v = GTK_WIDGET(mainWindow().list->view());
  PangoFontMetrics* m = pango_context_get_metrics(gtk_widget_get_pango_context(v), v->style->font_desc, nullptr);
  // Turns Pango units into whole pixels, rounded up: 16384 gives 16 and 16385 gives 17.
  const int h = (pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m) - 1) / 1024 + 1;
  pango_font_metrics_unref(m);
  // A width of -1 leaves the width to the widget; only the height is fixed.
  gtk_widget_set_size_request(v, -1, listHeight(h, Prefs::read(Uicommon::heightPref())));
}

namespace {

GdkPixbuf* arrowImage(int i, const Uicommon::displayAction& action) {
  MainWindow& w = mainWindow();
  const Arrow a = arrowOf(displayedRows().at(static_cast<std::size_t>(i)), action);
  const MainWindow::Pair* p = nullptr;
  switch (a.icon) {
    case ArrowIcon::Right: p = &w.right; break;
    case ArrowIcon::Left: p = &w.left; break;
    case ArrowIcon::OrangeRight: p = &w.orangeRight; break;
    case ArrowIcon::OrangeLeft: p = &w.orangeLeft; break;
    case ArrowIcon::Question: p = &w.question; break;
    case ArrowIcon::Merge: p = &w.merge; break;
    case ArrowIcon::Failure: p = &w.failurePair; break;
  }
  // The main window holds the images; the pointer returned is borrowed from it.
  return (a.changed ? p->blue : p->coloured).get();
}

// The status image for code 1 or 2, none for 0 (the cell then shows " ").
GdkPixbuf* statusImage(int code) {
  MainWindow& w = mainWindow();
  return code == 1 ? w.success.get() : code == 2 ? w.failure.get() : nullptr;
}

}  // namespace

// The first number is the line in the list, the second the index into displayedRows that decides
// the drawing. Once the list is filled the two are equal, and redisplay passes the same number for
// both.
void displayArrow(int line, int i, const Uicommon::displayAction& action) {
  mainWindow().list->setImage(line, 1, arrowImage(i, action));
}

void displayStatusIcon(int line, int code) {
  MainWindow& w = mainWindow();
  if (GdkPixbuf* p = statusImage(code))
    w.list->setImage(line, 3, p);
  else
    w.list->setText(line, 3, " ");
}

void displayMain() {
  MainWindow& w = mainWindow();
  const auto& rows = displayedRows();
  // Read first, because the steps below empty the selection.
  const std::optional<int> current = currentRow();
  w.list->freeze();
  w.selectingByProgram = true;
  w.list->clear();
  w.selectingByProgram = false;
  // Also drops a line that stands in selection() but not in the list's own set, as
  // ignoreAndRedisplay leaves it.
  selection().clear();
  // From last to first, as prepend adds at the top; afterwards line i shows rows[i].
  for (int i = static_cast<int>(rows.size()) - 1; i >= 0; i--) {
    const Columns c = columnsOf(rows, i);
    // The line with its arrow and status in one insertion: one change of
    // the store per line.
    w.list->prepend(c.replica1, arrowImage(i, c.action), c.replica2, statusImage(c.status), " ",
                    transcodeFilename(c.path));
  }
  Trace::debug("ui", [&] { Util::msg("reset current to %s\n", current ? std::to_string(*current) : "None"); });
  // An index past the new end is given up, and a line of interest is looked for instead. Either
  // choice is made while the list is frozen, so it is only noted, and thaw shows it in the view.
  if (current && *current < static_cast<int>(rows.size()))
    select(*current, true);
  else
    selectSomethingIfPossible();
  w.list->thaw();
  updateDetails();
}

void redisplay(int i) {
  MainWindow& w = mainWindow();
  const Columns c = columnsOf(displayedRows(), i);
  w.list->setText(i, 0, c.replica1);
  displayArrow(i, i, c.action);
  w.list->setText(i, 2, c.replica2);
  displayStatusIcon(i, c.status);
  // Written on every call, so the suffix of an earlier failure goes away once the status is no
  // longer 2; fastRedisplay only adds it.
  w.list->setText(i, 4, transcodeFilename(c.path) + (c.status == 2 ? failedSuffix : ""));
  if (currentRow() == i) {
    updateDetails();
    updateButtons();
  }
}

// The short form for a change of status: the replica texts and the arrow keep what they showed,
// and the path is rewritten only on failure.
void fastRedisplay(int i) {
  MainWindow& w = mainWindow();
  const Columns c = columnsOf(displayedRows(), i);
  displayStatusIcon(i, c.status);
  if (c.status == 2) w.list->setText(i, 4, transcodeFilename(c.path) + failedSuffix);
  if (currentRow() == i) updateDetails();
}

void ignoreAndRedisplay() {
  auto [kept, sel] = dropIgnored(displayedRows(), currentRow(), [](const Path& p) { return Globals::shouldIgnore(p); });
  displayedRows() = std::move(kept);
  // The list still shows the old lines: forget its selection without
  // telling the details pane about each one.
  MainWindow& w = mainWindow();
  w.selectingByProgram = true;
  w.list->unselectAll();
  w.selectingByProgram = false;
  selection().clear();
  // Put straight into the set and not into the list, whose lines are still the old ones;
  // displayMain then takes it as the current line and selects it.
  if (sel) selection().insert(*sel);
  displayMain();
}

void select(int i, bool scroll) {
  MainWindow& w = mainWindow();
  // With the focus in the list, an existing selection is kept: line i is selected only if nothing
  // else is. Without the focus, line i replaces the selection.
  if (w.listHasFocus) {
    if (scroll) w.list->scrollToFraction(scrollFraction(i, w.list->rows()));
    if (selection().empty()) w.list->selectRow(i);
    return;
  }
  // Unselecting and selecting are separate changes; under the flag they redraw nothing, and the
  // details are filled once, at the end.
  w.selectingByProgram = true;
  w.list->unselectAll();
  w.list->selectRow(i);
  w.selectingByProgram = false;
  if (scroll) makeRowVisible(i);
  updateDetails();
}

void makeRowVisible(int i) {
  MainWindow& w = mainWindow();
  // A line already in full view stays where it is, so the list does not jump.
  if (w.list->rowFullyVisible(i)) return;
  GtkAdjustment* a = gtk_tree_view_get_vadjustment(w.list->view());
  if (!a) return;
  gtk_adjustment_set_value(a, rowVisibleValue(a->lower, a->upper, a->page_size, i, w.list->rows()));
}

void nextInteresting() {
  if (auto i = nextInterestingOf(displayedRows(), currentRow(), Prefs::read(Uicommon::autoPref()))) select(*i, true);
}

void selectSomethingIfPossible() {
  if (selection().empty()) nextInteresting();
}

void updateDetails() {
  MainWindow& w = mainWindow();
  GtkTextBuffer* b = gtk_text_view_get_buffer(w.details);
  gtk_text_buffer_set_text(b, "", 0);
  // The index is checked against the rows, since it comes from the selection and not from the rows
  // themselves. Without a current line the pane stays empty.
  if (auto i = currentRow(); i && static_cast<std::size_t>(*i) < displayedRows().size()) {
    const DetailsText t = detailsOf(displayedRows()[static_cast<std::size_t>(*i)]);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(b, &end);
    gtk_text_buffer_insert_with_tags(b, &end, t.path.data(), static_cast<gint>(t.path.size()), w.plainTag, nullptr);
    if (!t.rest.empty()) {
      const std::string rest = "\n" + t.rest;
      gtk_text_buffer_get_end_iter(b, &end);
      gtk_text_buffer_insert_with_tags(b, &end, rest.data(), static_cast<gint>(rest.size()),
                                       t.monospace ? w.monoTag : w.wrapTag, nullptr);
    }
  }
  updateButtons();
}

void updateButtons() {
  // While busy the buttons stay as they were left, so a selection made meanwhile cannot switch
  // commands on.
  if (busy()) return;
  MainWindow& w = mainWindow();
  const GroupStates g = groupStates(displayedRows(), selection());
  ActionGroups::set(w.groups.action, g.action);
  ActionGroups::set(w.groups.diff, g.diff);
  ActionGroups::set(w.groups.details, g.details);
}

void showDetCommand() {
  auto i = currentRow();
  if (!i) return;
  const auto [title, text] = detCommandOf(displayedRows().at(static_cast<std::size_t>(*i)));
  // The path in the title was converted by detCommandOf already; only the text still needs it.
  messageBox(title, transcode(text));
}

void displayStatus(const std::string& text) {
  MainWindow& w = mainWindow();
  // Takes away the former text before the new one is pushed, so the status bar's stack does not
  // grow with each message.
  gtk_statusbar_pop(w.statusBar, w.statusContext);
  if (w.pulse) gtk_progress_bar_pulse(w.progressBar);
  gtk_statusbar_push(w.statusBar, w.statusContext, transcode(text).c_str());
  gtk_sync(false);
}

}  // namespace Uigtk2
