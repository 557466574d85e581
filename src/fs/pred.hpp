// Pred: a named, preference-backed list of path patterns.
//
// Each pattern is a keyword, a blank and a body, optionally followed by
// "->" and an associated string:
//   "Name <glob>"       the last component matches the glob
//   "Path <glob>"       the whole path matches the glob
//   "BelowPath <glob>"  the path matches the glob or lies below such a path
//   "Regex <rx>"        the whole path matches the expression
// Globs follow the leading-dot rule and brace expansion of Rx::globx.
// Paths are tested as Path::toString gives them (relative, '/'-separated,
// "" for the root), as whole strings.
//
// A predicate compiles its patterns into one Rx and recompiles by itself
// before a query whenever the preference value, the defaults or the case
// mode differ from those it was compiled for.  Predicates are created by
// module init() functions and live for the whole process; the handle may be
// copied freely (copies share the predicate).
#pragma once

#include <memory>
#include <string>
#include <vector>

class Pred {
 public:
  // Registers the custom preference `name` (default empty, summary
  // "add a pattern to the <name> list", with "!" in front when advanced).
  // Setting it compiles the new pattern (a bad one raises
  // Prefs::IllegalValue with the texts below) and puts it at the front.
  static Pred create(const std::string& name, bool local = false, bool advanced = false,
                     const std::string& fullDoc = "");

  // defaults := list followed by the old defaults.
  static void addDefaultPatterns(const Pred& p, const std::vector<std::string>& list);
  // Registers name as an alias of p's preference.
  static void alias(const Pred& p, const std::string& name);
  // Sets the preference's value (marking it set).
  static void intern(const Pred& p, const std::vector<std::string>& list);
  // The preference's current value.
  static std::vector<std::string> extern_(const Pred& p);

  // Whether s matches some pattern.  Emits on the debug category "pred".
  static bool test(const Pred& p, const std::string& s);
  // The associated string of the first matching pattern that has one
  // (defaults first, then the user's patterns newest first); NotFound when
  // none matches.
  static std::string assoc(const Pred& p, const std::string& s);
  // The associated strings of every matching pattern, in that order.
  static std::vector<std::string> assoc_all(const Pred& p, const std::string& s);
  // Every associated string, in that order.
  static std::vector<std::string> extern_associated_strings(const Pred& p);

  // Checks one pattern text as the preference parser does; raises
  // Prefs::IllegalValue:
  //   Malformed pattern: "<t>"\nOnly one instance of -> allowed.
  //   bad pattern: <q>\nA pattern must be introduced by one of the following
  //     keywords:\n    Name, Path, BelowPath or Regex.
  //   Malformed pattern: "<q>"\n'Path' patterns may not begin with a slash;
  //     only relative paths are allowed.   (and likewise 'BelowPath')
  //   Malformed pattern "<q>".             (the glob or expression is bad)
  static void check(const std::string& pattern);

  struct State;

 private:
  explicit Pred(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};
