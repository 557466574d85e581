// Uitext: the review of the recon items and the prompt machinery that every
// question of the text interface uses.
#include <algorithm>
#include <exception>

#include "lwt/lwt_unix.hpp"
#include "remote/globals.hpp"
#include "ui/uitext.hpp"
#include "zbase/errors.hpp"
#include "zbase/trace.hpp"
#include "zbase/util.hpp"

namespace Uitext {

namespace {

// Shows the recon items one by one and lets the user settle what happens to each before anything
// is propagated. For each item that needs a question, interact builds a table of commands whose
// closures change the item or print something and return a Step; the switch after selectAction
// turns that Step into a move between the reviewed and the remaining items. The display functions
// compose the item's line from its current direction, so a changed direction shows as soon as the
// line is drawn again. In batch mode the same table is used with a fixed answer.
bool silentNow() { return Prefs::read(silent()); }

// The label of a root for the direction help texts.
std::string rootLabel(const Common::root& r) {
  if (std::holds_alternative<Common::LocalHost>(r.first)) return "local";
  return std::get<Common::RemoteHost>(r.first).name;
}

}  // namespace

// ---------------------------------------------------------------- prompts

std::string formatname(const std::string& key) {
  if (key.empty()) return "<ret>";
  if (key == " ") return "<spc>";
  return key;
}

// Lines up the help texts by padding the key names to 22 columns: "y or g" has 6 characters and
// gets 16 spaces. From 20 characters on the gap is two spaces, which also keeps the unsigned
// subtraction from wrapping.
std::string helpLine(const std::vector<std::string>& keys, const std::string& help) {
  std::string names;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) names += " or ";
    names += formatname(keys[i]);
  }
  std::size_t pad = names.size() >= 20 ? 2 : 22 - names.size();
  return "  " + names + std::string(pad, ' ') + help + "\n";
}

// Shows just the default command, recognized by an empty string as its first key, under the name
// of its second key. Keys "", "f" and " " give "[f] "; an empty key further back in the list is
// not shown.
void summarizeChoicesText(const std::vector<std::vector<std::string>>& keys) {
  display("[");
  for (const auto& k : keys)
    if (k.size() >= 2 && k[0].empty()) display(formatname(k[1]));
  display("] ");
}

namespace detail {

// Returns true once a command has run and false when the question has to be put again. keys and
// helps run in parallel, and run gets the index of the command in them.
bool dispatch(const std::string& input, const std::vector<std::vector<std::string>>& keys,
              const std::vector<std::string>& helps, const std::function<void(std::size_t)>& run) {
  if (input == "?") {
    newLine();
    display("Commands:\n");
    for (std::size_t i = 0; i < keys.size(); ++i) display(helpLine(keys[i], helps[i]));
    return false;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The first command that lists the input wins, so a key given twice would reach just the
    // earlier one.
    if (std::find(keys[i].begin(), keys[i].end(), input) != keys[i].end()) {
      run(i);
      return true;
    }
  }
  newLine();
  // Return comes in as the empty string and lands here when no command lists the empty key.
  if (input.empty())
    display("No default command [type '?' for help]\n");
  else
    display("Unrecognized command '" + Util::escaped(input) + "': try again  [type '?' for help]\n");
  return false;
}

}  // namespace detail

// ---------------------------------------------------------------- item lines

std::string arrowOf(const Common::reconItem& ri) {
  const auto* d = std::get_if<Common::Different>(&ri.outcome);
  if (!d) return "error";
  const Common::replicaDiff& diff = d->diff;
  // Tells a direction that differs from the recommended one from an untouched one, so that the two
  // get different arrows. Going back to the default direction brings the usual arrow back.
  bool changed = diff.currentDirection != diff.defaultDirection;
  // Errors on either side are enough to put a question mark into the arrow: a changed direction
  // from replica 1 to replica 2 shows "==?=>" instead of "====>".
  bool partial = !diff.errorList1.empty() || !diff.errorList2.empty();
  if (!changed) return Uicommon::action2niceString(Uicommon::direction2action(partial, diff.currentDirection));
  return std::visit(
      [&](const auto& dir) -> std::string {
        using D = std::decay_t<decltype(dir)>;
        if constexpr (std::is_same_v<D, Common::Merge>) return "<=M=>";
        else if constexpr (std::is_same_v<D, Common::Conflict>) return "<=?=>";
        else if constexpr (std::is_same_v<D, Common::Replica1ToReplica2>) return partial ? "==?=>" : "====>";
        else return partial ? "<=?==" : "<====";
      },
      diff.currentDirection);
}

std::string itemLine(const Common::reconItem& ri) {
  std::vector<std::string> l = Uicommon::reconItem2stringList(Path::empty(), ri);
  // l[1] is passed over in favour of arrowOf, which knows about changed directions. The list must
  // have at least four strings.
  return Util::sprintf("%s %s %s   %s  ", l[0], arrowOf(ri), l[2], l[3]);
}

void displayri(const Common::reconItem& ri) {
  // Problems and conflicts are shown even when silent.
  bool always = Common::problematic(ri);
  if (always)
    alwaysDisplay(itemLine(ri));
  else
    display(itemLine(ri));
}

void redisplayri(const Common::reconItem& ri) {
  // In raw mode this returns to the start of the line, so the new text covers the old one; in line
  // mode the item is printed once more.
  overwrite();
  displayri(ri);
  display("\n");
}

void alwaysDisplayErrors(const std::string& prefix, const std::vector<std::string>& errors) {
  for (const auto& e : errors) alwaysDisplay(prefix + e + "\n");
}

void alwaysDisplayDetails(const Common::reconItem& ri) {
  alwaysDisplay(Uicommon::details2string(ri, "  ") + "\n");
  if (const auto* d = std::get_if<Common::Different>(&ri.outcome)) {
    alwaysDisplayErrors("[root 1]: ", d->diff.errorList1);
    alwaysDisplayErrors("[root 2]: ", d->diff.errorList2);
  }
}

void displayDetails(const Common::reconItem& ri) {
  if (!silentNow()) alwaysDisplayDetails(ri);
}

// ---------------------------------------------------------------- the review

namespace {

// What a command asks of the loop in interact. Next files the current item as reviewed and Back
// fetches the latest reviewed one again. Stay and Ignored move nothing in the switch, but with
// Ignored the lists have already been filtered. ProceedNow ends the review.
enum class Step { Next, Stay, Back, Ignored, ProceedNow };

// Leaves a Problematic outcome as it is, since it has no direction to change.
void setDirection(Common::reconItem& ri, Common::direction dir) {
  if (auto* d = std::get_if<Common::Different>(&ri.outcome)) d->diff.currentDirection = std::move(dir);
}

bool isConflictItem(const Common::reconItem& ri) {
  const auto* d = std::get_if<Common::Different>(&ri.outcome);
  return d && Common::isConflict(d->diff.currentDirection);
}

}  // namespace

// Returns the items in their original order, without those ignored on the way, and tells whether
// the caller still has to ask before propagating.
std::pair<ProceedMode, std::vector<Common::reconItem>> interact(std::vector<Common::reconItem> items) {
  const bool batch = Prefs::read(Globals::batch());
  auto [root1, root2] = Globals::roots();
  const std::string label1 = rootLabel(root1), label2 = rootLabel(root2);
  if (!batch) display("\n" + Uicommon::roots2string() + "\n");
  const std::string forward = label1 == label2 ? "left to right" : label1 + " to " + label2;
  const std::string backward = label1 == label2 ? "right to left" : label2 + " to " + label1;
  const std::string prog = Zutil::programName;

  // reviewed: most recent first; remaining: current first.
  std::vector<Common::reconItem> reviewed;
  std::vector<Common::reconItem> remaining = std::move(items);
  std::reverse(remaining.begin(), remaining.end());  // current item at the back

  // Moves the item out of remaining, so the reference ri in the loop must not be used after this
  // call.
  auto next = [&] {
    reviewed.push_back(std::move(remaining.back()));
    remaining.pop_back();
  };
  // Puts the two stacks together again in list order: with A, B reviewed and D, C remaining (C
  // being current), the result is A, B, C, D.
  auto inOrder = [&] {
    std::vector<Common::reconItem> all = reviewed;
    all.insert(all.end(), remaining.rbegin(), remaining.rend());
    return all;
  };

  while (!remaining.empty()) {
    Common::reconItem& ri = remaining.back();
    displayri(ri);
    if (const auto* p = std::get_if<Common::Problematic>(&ri.outcome)) {
      display("\n");
      display(p->message);
      display("\n");
      // A Problematic item offers no choice; it is shown with its message and kept, so that it is
      // counted and logged as skipped later.
      next();
      continue;
    }
    bool conflict = isConflictItem(ri);
    // With the auto preference, just the conflicts stop for a question.
    if (Prefs::read(Uicommon::autoPref()) && !conflict) {
      display("\n");
      next();
      continue;
    }
    if (batch) {
      display("\n");
      if (!Prefs::read(Trace::terse())) displayDetails(ri);
    }

    // Ignores the pattern; Step::Ignored once the lists are filtered.
    auto ignore = [&](std::function<std::string()> pattern, const std::string& description) -> Step {
      // In raw mode the cursor is still on the prompt's line after the key; in line mode the
      // user's Return has already moved it.
      if (inRawMode()) display("\n");
      display("  ");
      try {
        // The pattern is computed inside the try block, so a failure to build it is reported in
        // the same way as a failure to add it.
        Uicommon::addIgnorePattern(pattern());
      } catch (const UserInterrupt&) {
        // Without this clause the one below would turn Ctrl-C into an error message and another
        // question.
        throw;
      } catch (...) {
        // The root path cannot be ignored: say so and ask again.
        alwaysDisplay("Error: " + Util::printException(std::current_exception()) + "\n");
        return Step::Stay;
      }
      display("  Permanently ignoring " + description + "\n");
      std::string profile = Prefs::selectedProfile().value_or("default");
      display("  To un-ignore, edit " + Prefs::profilePathname(profile) + " and restart " + prog + "\n");
      auto keep = [](std::vector<Common::reconItem>& l) {
        l.erase(std::remove_if(l.begin(), l.end(),
                               [](const Common::reconItem& i) { return Globals::shouldIgnore(i.firstPath); }),
                l.end());
      };
      // The current item goes back in front of the remaining ones.
      keep(reviewed);
      // The current item is still at the back of this list and is dropped too if the new pattern
      // covers it. From here on ri may no longer refer to it.
      keep(remaining);
      return Step::Ignored;
    };
    // Works on conflicts as well: giving a conflict a direction is how the user resolves it.
    auto changeTo = [&](Common::direction dir) -> Step {
      setDirection(ri, std::move(dir));
      redisplayri(ri);
      return Step::Next;
    };

    // For a conflict in an interactive run, Return and space are left out, so neither accepts it
    // by accident. Batch mode needs the space, because that is the answer handed to selectAction
    // below.
    std::vector<std::string> followKeys =
        (!conflict || batch) ? std::vector<std::string>{"", "f", " "} : std::vector<std::string>{"f"};
    const Path first = ri.firstPath;
    // Built anew for each item, since the closures refer to its ri, conflict and followKeys. The
    // order here is also the order of the help.
    std::vector<Command<Step>> commands{
        {followKeys, "follow " + prog + "'s recommendation (if any)",
         [&]() -> Step {
           newLine();
           // In batch mode a conflict goes on to Next unresolved and is counted as skipped
           // afterwards.
           if (conflict && !batch) {
             display("No default action [type '?' for help]\n");
             return Step::Stay;
           }
           return Step::Next;
         }},
        {{"I"}, "ignore this path permanently",
         [&] { return ignore([&] { return "Path " + Uicommon::quote(first.toString()); }, "this path"); }},
        {{"E"}, "permanently ignore files with this extension",
         [&] { return ignore([&] { return Uicommon::ignoreExt(first); }, "files with this extension"); }},
        {{"N"}, "permanently ignore paths ending with this name",
         [&] { return ignore([&] { return Uicommon::ignoreName(first); }, "files with this name"); }},
        {{"m"}, "merge the versions", [&] { return changeTo(Common::Merge{}); }},
        {{"d"}, "show differences",
         [&]() -> Step {
           newLine();
           Uicommon::showDiffs(
               ri, pagerPrinter, [](const std::string& t) { alwaysDisplay(t + "\n"); }, Zutil::dummyItemId);
           return Step::Stay;
         }},
        {{"x"}, "show details",
         [&]() -> Step {
           display("\n");
           displayDetails(ri);
           return Step::Stay;
         }},
        {{"L"}, "list all suggested changes tersely",
         [&]() -> Step {
           display("\n");
           // Runs from the back, where the current item is, so the list starts with it and follows
           // the original order.
           for (auto it = remaining.rbegin(); it != remaining.rend(); ++it) {
             displayri(*it);
             display("\n  ");
           }
           display("\n");
           return Step::Stay;
         }},
        {{"l"}, "list all suggested changes with details",
         [&]() -> Step {
           display("\n");
           for (auto it = remaining.rbegin(); it != remaining.rend(); ++it) {
             displayri(*it);
             display("\n  ");
             displayDetails(*it);
           }
           display("\n");
           return Step::Stay;
         }},
        {{"p", "b"}, "go back to previous item",
         [&]() -> Step {
           newLine();
           return Step::Back;
         }},
        {{"g"}, "proceed immediately to propagating changes", [&] { return Step::ProceedNow; }},
        {{"q"}, "exit " + prog + " without propagating any changes", []() -> Step { throw UserInterrupt(); }},
        {{"/"}, "skip",
         [&]() -> Step {
           // Skipping is expressed as a conflict: the item then counts as problematic, is not
           // propagated, and logSkipped prints this reason. An item that already is a conflict
           // keeps its own reason.
           if (!conflict) setDirection(ri, Common::Conflict{"skip requested"});
           redisplayri(ri);
           return Step::Next;
         }},
        {{">", "."}, "propagate from " + forward, [&] { return changeTo(Common::Replica1ToReplica2{}); }},
        {{"<", ","}, "propagate from " + backward, [&] { return changeTo(Common::Replica2ToReplica1{}); }},
    };
    Step step = selectAction<Step>(batch ? std::optional<std::string>(" ") : std::nullopt, commands,
                                   [&] { displayri(ri); });
    switch (step) {
      case Step::Next:
        next();
        break;
      case Step::Stay:
      case Step::Ignored:
        break;
      case Step::Back:
        // At the first item there is nothing to go back to, and the same item is asked about
        // again. An item fetched back keeps the direction it was given.
        if (!reviewed.empty()) {
          remaining.push_back(std::move(reviewed.back()));
          reviewed.pop_back();
        }
        break;
      case Step::ProceedNow:
        // The current item and those not yet looked at go along with the directions they have now.
        return {ProceedMode::PropagateNow, inOrder()};
    }
  }
  return {ProceedMode::AskBeforePropagating, std::move(reviewed)};
}

// ---------------------------------------------------------------- merges

bool verifyMerge(const std::string&, const std::string& text) {
  alwaysDisplay(text + "\n");
  // The merged result is accepted without a question in batch mode or when confirmmerge is off.
  if (Prefs::read(Globals::batch()) || !Prefs::read(Uicommon::confirmmerge())) return true;
  display("Commit results of merge? ");
  std::vector<Command<bool>> commands{
      {{"y", "g"}, "Yes: commit", [] { return true; }},
      {{"n"}, "No: leave this file unchanged", [] { return false; }},
  };
  // No fixed answer is given and neither command lists the empty key, so Return does not commit a
  // merge.
  return selectAction<bool>(std::nullopt, commands, [] { display("Commit results of merge? "); });
}

}  // namespace Uitext
