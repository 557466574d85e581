// Uigtk2's windows: the menu factory, the statistics window, the text
// windows and the summary, the root and password dialogs and the main
// window.  Part of the one module Uigtk2 (see uigtk2.hpp); its sources:
//   uigtk2_menu.cpp       the menu factory
//   uigtk2_stats.cpp      the statistics window and its rate texts
//   uigtk2_docs.cpp       the manual, text windows, question with details,
//                         summary and wait message
//   uigtk2_roots.cpp      the root dialogs and the password dialog
//   uigtk2_main.cpp       the main window: layout, list, details, status
//   uigtk2_progress.cpp   the main window's progress display
//   uigtk2_sync.cpp       detection, synchronization and profile loads
//   uigtk2_commands.cpp   the menus, the toolbar, the keys and the
//                         commands behind them
//   uigtk2_start.cpp      the graphical start
//
// What can be decided without GTK+ (texts, sizes, sampling, selection
// rules, progress arithmetic) is in plain functions and classes that the
// windows call, so that it is tested without a display.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/common.hpp"
#include "gtk/gtkglue.hpp"
#include "remote/clroot.hpp"
#include "support/zutil.hpp"
#include "ui/uicommon.hpp"

namespace Uigtk2 {

// ================================================================ menu factory

// Appends items to one menu shell, each with an accelerator path in the
// accelerator map (the first binding of a path decides its key for the
// whole process) and its callback.
struct MenuFactoryOptions {
  GtkAccelGroup* accel_group = nullptr;  // none: a new group
  std::string accel_path = "<DEFAULT ROOT>/";
  GdkModifierType modi = GDK_CONTROL_MASK;  // used when an item gives none
};
struct MenuItemOptions {
  std::optional<GdkModifierType> modi = std::nullopt;
  guint key = 0;  // 0: no key
  std::function<void()> callback = nullptr;
  std::optional<std::string> name = std::nullopt;  // the path's last part; the label by default
};

class gMenuFactory {
 public:
  using Options = MenuFactoryOptions;
  gMenuFactory(GtkMenuShell* menu, Options o);
  explicit gMenuFactory(GtkMenuShell* menu) : gMenuFactory(menu, Options{}) {}

  using Item = MenuItemOptions;

  // A new empty menu as the item's submenu, in place of the old one.
  GtkMenu* replace_submenu(GtkMenuItem* item);
  GtkMenuShell* menu() const { return menu_; }
  // Appends item, binds its accelerator path and connects the callback.
  void bind(GtkWidget* item, const std::string& label, const Item& o = {});
  // A mnemonic item with a new empty submenu, bound with no key.
  std::pair<GtkMenu*, GtkMenuItem*> add_submenu(const std::string& label);
  GtkWidget* add_separator();
  GtkWidget* add_item(const std::string& label, const Item& o = {}, GtkWidget* submenu = nullptr);
  // A stock identifier with an accelerator of its own drops o.key; one that
  // names no stock item gives an unbound item (no path, no callback).
  GtkWidget* add_image_item(const std::string& label, const Item& o = {}, GtkWidget* image = nullptr,
                            const std::optional<std::string>& stock = std::nullopt);
  // The callback receives the item's new state on each activation.
  GtkWidget* add_check_item(const std::string& label, bool active, const Item& o,
                            std::function<void(bool)> callback);
  const std::string& accel_path() const { return prefix_; }
  GtkAccelGroup* accel_group() const { return group_.get(); }

 private:
  GtkMenuShell* menu_;
  Gtkglue::Object<GtkAccelGroup> group_;
  std::string prefix_;
  GdkModifierType modi_;
};

// The accelerator path of a label under a prefix: every "_" removed.
std::string accelPathOf(const std::string& prefix, const std::string& nameOrLabel);

// ================================================================ statistics

// "%1.0f MiB/s" ... " ": a rate in bytes a second (1 KiB = 1000 bytes).
std::string rate2str(double rate);
// "%.0f B".
std::string kib2str(double bytes);

// The transfer statistics shared by the statistics window and the progress
// display (bytes, and bytes a second).
struct TransferStats {
  double longSendRate = 0.0;
  double longRecvRate = 0.0;
  double writtenHere = 0.0;   // file data written to replicas on this host
  double writtenThere = 0.0;  // and to replicas on the other host
};
TransferStats& transferStats();

// One rate graph's samples and scale, one value a pixel column.
class GraphModel {
 public:
  GraphModel(int width, int height);
  enum class Draw { None, Redraw, Scroll };
  // Appends a sample; says how an active graph must be drawn.
  Draw push(double v);
  // The scale for a full redraw: 1.0 times 1.5 until the maximum fits.
  void rescale();
  // The height in pixels of v.
  int scaleOf(double v) const;
  const std::vector<double>& values() const { return values_; }
  double maxim() const { return maxim_; }
  double scale() const { return scale_; }
  bool active = false;
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_, height_;
  std::vector<double> values_;
  double maxim_ = 0.0, scale_ = 1.0, minScale_ = 1.0;
};
// The grey level of the slope pixel at height i between low and high
// (exclusive of low): 16 steps from black to light grey.
int slopeGrey(int i, int low, int high);

// The sampling of the statistics window: start, stop and the 500 ms tick.
class StatsSampler {
 public:
  struct Hooks {
    std::function<std::pair<double, double>()> totals;  // (sent, received) so far
    std::function<void()> addTimer;                     // runs tick() every 500 ms while it returns true
    std::function<void(double sendRate, double recvRate)> push;  // short-term rates to the graphs
    std::function<void()> refresh;                      // the table
  };
  explicit StatsSampler(Hooks h) : h_(std::move(h)) {}
  void start();
  void stop();
  // One tick; false ends the timer.
  bool tick();
  int counter() const { return counter_; }
  double sent() const { return prevSent_; }
  double received() const { return prevRecv_; }

 private:
  Hooks h_;
  int counter_ = 0;  // 0 idle, -1 sampling, 1..10 running out
  double prevSent_ = 0.0, prevRecv_ = 0.0;
  double shortSend_ = 0.0, shortRecv_ = 0.0;
};

// The table's nine texts, rows "Reception rate", "Data received", "File
// data written", columns Client, Server, Total.
std::vector<std::vector<std::string>> statsTable(double sent, double received, const TransferStats& s);

// The statistics window, built hidden; start and stop its sampling.
struct Statistics {
  GtkWidget* window;
  std::function<void()> start;
  std::function<void()> stop;
};
Statistics statistics();


// ================================================================ text windows

// The manual's option menu: the sections that have both a short name and a
// title, in order, and the item to start on (0 when `name` is not among
// them).
struct DocMenu {
  std::vector<std::size_t> sections;  // indices into the manual
  int current = 0;
};
DocMenu docMenu(const std::vector<std::pair<std::string, std::string>>& namesAndTitles, const std::string& name);

// A window "Documentation" on the manual's section with that short name
// (the first section when none has it).  Returns at once.
GtkWidget* documentation(const std::string& section);
// A text window; the text is shown as given.  Returns at once.
GtkWidget* messageBox(const std::string& title, const std::string& text);
// "gtk-cancel" (false, the default), a button with `label` that opens the
// details in a text window "Details" and keeps asking, "gtk-apply" (true).
bool twoBoxAdvanced(GtkWindow* parent, const std::string& title, const std::string& message,
                    const std::string& details, const std::string& label);
// An information dialog with a collapsed "Show details" area that filler
// fills; returns when it is closed.
void summaryBox(GtkWindow* parent, const std::string& title, const std::string& message,
                const std::function<void(GtkTextView*)>& filler);
// The busy cursor on the main window and the status "Contacting server".
void displayWaitMessage();

// ================================================================ root and password dialogs

// The connection kinds of the second root dialog.
enum class RootKind { Local, SSH, RSH, Socket };
struct RootFields {
  RootKind kind = RootKind::Local;
  std::string directory, host, user, port;
};
// The root text of the fields, or the text of the error box: "Please enter
// a port" and "The port you specify must be an integer" for a socket,
// else the root parser's own error when it refuses the text (an RSH port,
// an empty host, an empty directory), so that no root is accepted that
// would fail every later start.
struct RootAnswer {
  std::optional<std::string> root;
  std::string error;
};
RootAnswer secondRoot(const RootFields& f);
// The first dialog's local directory, checked the same way.
RootAnswer firstRoot(const std::string& directory);

// The two introduction texts, formatted with the program's name.
const std::string& firstRootText();
const std::string& pickingRootsHelp();

// The root dialogs: none when the user quits (the first) or closes the
// window (the second; its "gtk-quit" leaves through safeExit).
std::optional<std::string> getFirstRoot();
std::optional<std::string> getSecondRoot();
// The remote shell's prompt while connecting to rootName: the text typed
// (hidden as it is typed, never logged), "" after the user declined.
std::string getPassword(const std::string& rootName, const std::string& prompt);

// ================================================================ main window: rows and their texts

// A propagated line's outcome, and the text handed to its merge
// confirmation.
struct RowResult {
  bool failed = false;
  std::string message;  // the failure's
  std::optional<std::string> detail;
};
// One line of the item list.
struct rowState {
  Common::reconItem item;
  Zutil::ByteCount bytesDone = 0;
  Zutil::ByteCount bytesTotal = 0;
  std::optional<RowResult> result;
};
// Line i of the list always shows element i.
std::vector<rowState>& displayedRows();

// The window title and the profile label for a selected profile (none:
// "Zintra" and "No profile") and the preference `label`.
struct ProfileTexts {
  std::string title, label;
};
ProfileTexts profileTexts(const std::optional<std::string>& profile, const std::string& label);
// The five column titles from the root line of Uicommon::roots2string.
std::vector<std::string> columnTitles(const std::string& rootsLine);
// The item list's height request for a line height in pixels and the
// preference `height`; a negative height counts as none.
int listHeight(int lineHeight, std::int64_t height);

// The status code of a line: 0 nothing, 1 succeeded, 2 failed.
struct Columns {
  std::string replica1;
  Uicommon::displayAction action;
  std::string replica2;
  int status = 0;
  std::string path;  // indented under the previous line's path
};
Columns columnsOf(const std::vector<rowState>& rows, int i);
// The failure suffix of the path column.
inline constexpr const char failedSuffix[] = "       [failed: click on this line for details]";

enum class ArrowIcon { Right, Left, OrangeRight, OrangeLeft, Question, Merge, Failure };
struct Arrow {
  ArrowIcon icon;
  bool changed;  // the light-blue form: the user changed the direction
};
Arrow arrowOf(const rowState& row, const Uicommon::displayAction& action);

bool actionPossible(const rowState& row);
// The sensitivity of the action, diff and details groups.
struct GroupStates {
  bool action = false, diff = false, details = false;
  bool operator==(const GroupStates&) const = default;
};
GroupStates groupStates(const std::vector<rowState>& rows, const std::set<int>& selection);

// The details pane of a line: the path, then the rest (none when empty
// once its final newline is dropped) in monospace or word-wrapped.
struct DetailsText {
  std::string path;
  std::string rest;
  bool monospace = false;
};
DetailsText detailsOf(const rowState& row);
// The title and text of the details window of a line.
std::pair<std::string, std::string> detCommandOf(const rowState& row);

// Util::padto 30 (major + "  ") + minor.
std::string formatStatus(const std::string& major, const std::string& minor);
// The fraction of the list to scroll to for line i of r.
double scrollFraction(int i, int r);
// The vertical adjustment's value that shows line i of r.
double rowVisibleValue(double lower, double upper, double pageSize, int i, int r);
// The first line after current (from 0 without one) that is Different and,
// with `auto`, a conflict.
std::optional<int> nextInterestingOf(const std::vector<rowState>& rows, std::optional<int> current, bool autoPref);
// The lines kept once ignored ones are dropped, and the new selection.
std::pair<std::vector<rowState>, std::optional<int>> dropIgnored(const std::vector<rowState>& rows,
                                                                 std::optional<int> current,
                                                                 const std::function<bool(const Path&)>& ignored);

// ================================================================ main window

// The item list: a tree view over a list store, lines numbered in display
// order; freezing detaches the store so that a refill draws once.
class ItemList {
 public:
  ItemList();
  GtkTreeView* view() const { return view_; }
  int rows() const;
  void freeze();
  void thaw();
  void clear();
  // A new line 0 with the three texts and the path.
  void prepend(const std::string& r1, const std::string& r2, const std::string& path);
  // A new line 0 with every cell at once (a status image, or else the
  // status text).
  void prepend(const std::string& r1, GdkPixbuf* action, const std::string& r2, GdkPixbuf* status,
               const std::string& statusText, const std::string& path);
  void setText(int row, int column, const std::string& text);  // columns 0, 2, 3, 4
  std::string text(int row, int column) const;
  void setImage(int row, int column, GdkPixbuf* image);  // columns 1, 3
  GdkPixbuf* image(int row, int column) const;
  void setTitle(int column, const std::string& title);
  void selectRow(int row);
  void unselectAll();
  void scrollToFraction(double f);
  bool rowFullyVisible(int row) const;
  // Called with each line that becomes selected or unselected.
  std::function<void(int)> onSelect, onUnselect;

 private:
  bool iter(int row, GtkTreeIter* it) const;
  void selectionChanged();
  GtkListStore* store_;
  GtkTreeView* view_;
  bool frozen_ = false;
  std::set<int> selected_;
};

// The action groups: widgets made sensitive together.
struct ActionGroups {
  std::vector<GtkWidget*> action, diff, go, rescan, details;
  static void set(const std::vector<GtkWidget*>& g, bool sensitive);
  void disableAll();
};

struct MainWindow {
  GtkWindow* window = nullptr;
  GtkWidget* menuBar = nullptr;
  std::unique_ptr<gMenuFactory> menus;
  // The five menus (and "Expert" when made): label -> (menu, menu-bar entry).
  std::vector<std::pair<std::string, std::pair<GtkMenu*, GtkMenuItem*>>> submenus;
  GtkWidget* profileLabel = nullptr;
  GtkToolbar* toolbar = nullptr;
  std::unique_ptr<ItemList> list;
  GtkTextView* details = nullptr;
  GtkTextTag *plainTag = nullptr, *monoTag = nullptr, *wrapTag = nullptr;
  GtkProgressBar* progressBar = nullptr;
  GtkStatusbar* statusBar = nullptr;
  guint statusContext = 0;
  Statistics stats{};
  ActionGroups groups;
  // Runs after every profile load (title, column titles, "_Actions").
  std::function<void()> profileLoadHook = [] {};
  // What the start runs once the first profile is loaded: the hook, the
  // list's focus and the first detection.
  std::function<void()> startup = [] {};
  bool listHasFocus = false;
  bool selectingByProgram = false;
  bool pulse = false;
  // The icons: each pair's coloured and light-blue forms.
  struct Pair {
    Gtkglue::Object<GdkPixbuf> coloured, blue;
  };
  Pair right, left, orangeRight, orangeLeft, question, merge, failurePair;
  Gtkglue::Object<GdkPixbuf> success, failure;
};

// Builds and shows the main window once; later calls return it.
MainWindow& createToplevelWindow();
// The main window (createToplevelWindow must have run).
MainWindow& mainWindow();
// The factory of a new menu-bar submenu (prefix: the top prefix, label and
// "/"), or of a fresh submenu in place of an entry's old one.
std::unique_ptr<gMenuFactory> add_submenu(std::optional<GdkModifierType> modi, const std::string& label);
std::unique_ptr<gMenuFactory> replace_submenu(std::optional<GdkModifierType> modi, const std::string& label,
                                              GtkMenuItem* entry);

void displayNewProfileLabel();
void setMainWindowColumnHeaders(const std::string& rootsLine);
void sizeMainWindow();
void displayArrow(int line, int i, const Uicommon::displayAction& action);
void displayStatusIcon(int line, int code);
void displayMain();
void redisplay(int i);
void fastRedisplay(int i);
void ignoreAndRedisplay();
void select(int i, bool scroll);
void makeRowVisible(int i);
void nextInteresting();
void selectSomethingIfPossible();
void updateDetails();
void updateButtons();
void showDetCommand();
void displayStatus(const std::string& text);

// ================================================================ progress display

// The progress bar's arithmetic, on the clock and counters it is given.
class GlobalProgress {
 public:
  // What the bar shows after a call: a new fraction and a new text, each
  // only when they change.
  struct Bar {
    std::optional<double> fraction;
    std::optional<std::string> text;
  };
  void init(Zutil::ByteCount total, double now, double written);
  Bar show(Zutil::ByteCount bytes, double now, double written);
  Bar display(double percentage, double now, double written);
  double rate() const { return rate_; }

 private:
  Zutil::ByteCount total_ = 0, transferred_ = 0;
  double start_ = 0.0, last_ = 0.0, lastPercentage_ = 0.0, lastBytes_ = 0.0, rate_ = 0.0;
};
// "%02d:%02d remaining" of the time left at percentage v after `elapsed`.
std::string remainingText(double elapsed, double v);
// The status cell of an item: "start " or its percentage, with the tag in
// front when the "progress" debug category is on.
std::string itemProgressText(Zutil::ByteCount done, Zutil::ByteCount total, const std::string& tag, bool debug);
// Which counter of file data written receives an item's bytes: true for
// this host's.
bool writtenHere(const Common::direction& d, bool firstRootLocal, bool secondRootLocal);

void initGlobalProgress(Zutil::ByteCount total);
void showGlobalProgress(Zutil::ByteCount bytes);
void displayGlobalProgress(double percentage);
void showProgress(Zutil::ItemId item, Zutil::ByteCount bytes, const std::string& tag);

// ================================================================ detection and synchronization

// The lines a synchronization left unsynchronized, as its summary lists
// them: failures, partial transfers and skipped items, each in display
// order.
struct SummaryEntry {
  int row;
  std::vector<std::string> messages;
  std::string label;
};
struct Summary {
  std::vector<SummaryEntry> failures, partials, skipped;
};
Summary summaryOf(const std::vector<rowState>& rows);
// The status line at the end of a synchronization.
std::string completionText(int failures, int partials, int skipped);
// The summary dialog's message.
std::string summaryMessage(int failures, int partials, int skipped);
// A message's lines in the summary's details: no empty line for a line end
// at the very start or the very end.
std::vector<std::string> messageLines(const std::string& text);
// The paths "Re_check Unsynchronized Items" scans, the last line's first.
std::vector<Path> recheckPaths(const std::vector<rowState>& rows);
// The labels of the two propagate entries for the roots' host names.
std::pair<std::string, std::string> propagateLabels(bool initial, const std::string& h1, const std::string& h2);

// What the next detection rescans besides `path`: the paths of the last
// detection's items or of the last synchronization's unsynchronized lines.
Update::PreviousPaths& unsynchronizedPaths();

// The later stages of a run as the main window calls them; tests replace
// them.  Propagation goes through Uitext::propagation(), as in the text
// interface.
struct RunSeams {
  std::function<std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>>(
      bool wantWatcher, const std::vector<Path>& paths, const Update::PreviousPaths& previous)>
      findUpdatesOnPaths;
  std::function<Recon::reconcileResult(std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>>)> reconcile;
  std::function<bool()> archivesExisted;
  std::function<void()> commitUpdates;
};
RunSeams& runSeams();
// Tests: the real stages again, and no unsynchronized paths.
void resetRunForTests();

void clearMainWindow();
std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>> findUpdates();
Recon::reconcileResult reconcile(std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>> updates);
void detectUpdatesAndReconcile();
void commitUpdates();
// Propagates every line without a result, the deletions last, commits and
// reports.  The caller holds the action lock.
void synchronize();
void sortAndRedisplay();
// Detection under the action lock; in batch mode the synchronization
// follows, under the lock too.
void detectCmd();
void loadProfile(const std::string& name, bool reload);
void reloadProfile();
void profileChange();
// The question before a merge result of line i is committed.
bool confirmMerge(int i, const std::string& title, const std::string& text);
// Fills the summary dialog's details.
void fillSummaryDetails(GtkTextView* view, const Summary& s);

// ================================================================ commands

// Fills the menus, the toolbar, the list's keys and the window's close
// button; called once by createToplevelWindow.
void buildCommands();
void buildActionMenu(bool initial);
using RowAction = std::function<void(Common::reconItem&, Common::replicaDiff&)>;
void updateCurrent();
void doActionOnRow(const RowAction& f, int i);
void doAction(const RowAction& f);
// The four direction actions; ignored while an action runs, since the
// propagation's threads are writing the lines.
void leftAction();
void rightAction();
void questionAction();
void mergeAction();
void diffCmd();
void addRegExpByPath(const std::function<std::string(const Path&)>& f);
void recheck();
// The profile shortcut's command: loads the profile and detects, or says
// that its file is gone.
void selectProfile(const std::string& name);

// ================================================================ start

// The graphical interface's start (GTK+ must be initialised, see
// initGtk): the warning printer and the exception handler, the event pump,
// the main window, the shared start-up, the first detection and the GTK+
// main loop.  Never returns.
[[noreturn]] void startGraphical();
// The interface module of zintra: the text interface for Text, or where no
// display can be opened; else the graphical one.
Uicommon::UiModule Ui();

}  // namespace Uigtk2
