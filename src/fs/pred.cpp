/*
 * Turns lists of textual path patterns into automata, then answers whether a path matches and
 * which strings its matching patterns carry. Text given to the preference is compiled at once just
 * to reject bad patterns, and the result is discarded. A query takes the predicate's lock,
 * recompiles if the preference, defaults or case mode have moved, and matches the normalised path.
 * Copies of a handle share one State, so a change made through one is seen through the others.
 */
#include "fs/pred.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "fs/case.hpp"
#include "zbase/prefs.hpp"
#include "zbase/rx.hpp"
#include "zbase/util.hpp"

using StringList = std::vector<std::string>;

struct Pred::State {
  Prefs::Pref<StringList> pref;
  std::string name;
  // Replaced (never changed in place) by addDefaultPatterns, so the pointer
  // tells whether the compiled fields are stale.
  std::shared_ptr<const StringList> defaults = std::make_shared<const StringList>();
  // The seen fields record the inputs of the last complete compilation. They start out equal to an
  // empty preference and the empty defaults, for which an automaton matching nothing is already
  // right. seenDefaults is initialised from defaults, so it must stay declared after it.
  StringList seenPref;
  std::shared_ptr<const StringList> seenDefaults = defaults;
  Case::caseMode seenMode = Case::ops().mode();
  Rx compiled = Rx::nothing();
  // Kept apart from the union in compiled, which cannot tell which pattern matched.
  std::vector<std::pair<Rx, std::string>> associations;
  // The two replicas' scans may test at once: recompiling and the
  // automata's caches are guarded.
  std::mutex lock;
};

namespace {

struct CompiledPattern {
  Rx rx;
  std::optional<std::string> assoc;
};

CompiledPattern compilePattern(const std::string& t) {
  // "Name *.txt -> doc" splits around the arrow, and the blanks next to it are trimmed from the
  // associated string here and from the body below.
  StringList pieces = Util::splitIntoWordsByString(t, "->");
  std::optional<std::string> assoc;
  if (pieces.size() == 2) assoc = Util::trimWhitespace(pieces[1]);
  if (pieces.size() > 2)
    throw Prefs::IllegalValue("Malformed pattern: \"" + t + "\"\nOnly one instance of -> allowed.");
  const std::string& q = pieces[0];

  enum class Kind { Name, Path, BelowPath, Regex };
  static const std::pair<const char*, Kind> keywords[] = {
      {"Name ", Kind::Name}, {"Path ", Kind::Path}, {"BelowPath ", Kind::BelowPath}, {"Regex ", Kind::Regex}};
  std::optional<Kind> kind;
  std::string body;
  for (const auto& [keyword, k] : keywords) {
    // The keywords include their blank, so "Namefoo" is not taken for a Name pattern.
    if (Util::startswith(q, keyword)) {
      kind = k;
      body = Case::ops().normalizePattern(Util::trimWhitespace(q.substr(std::string(keyword).size())));
      break;
    }
  }
  if (!kind)
    throw Prefs::IllegalValue(Util::sprintf(
        "bad pattern: %s\nA pattern must be introduced by one of the following keywords:\n    Name, Path, "
        "BelowPath or Regex.",
        q));
  if ((*kind == Kind::Path || *kind == Kind::BelowPath) && !body.empty() && body[0] == '/')
    throw Prefs::IllegalValue("Malformed pattern: \"" + q + "\"\n'" + (*kind == Kind::Path ? "Path" : "BelowPath") +
                              "' patterns may not begin with a slash; only relative paths are allowed.");
  // Both kinds of failure fall through to the one message at the end, which quotes the pattern.
  try {
    switch (*kind) {
      // The optional prefix lets the glob meet the last component at any depth: "Name x.o" matches
      // "x.o" and "src/x.o".
      case Kind::Name: return {Rx::seq({Rx::rx("(.*/)?"), Rx::globxPrime(true, body)}), assoc};
      case Kind::Path: return {Rx::globxPrime(true, body), assoc};
      // The optional tail must begin with a slash, so "BelowPath a/b" covers "a/b" and "a/b/c" but
      // not "a/bc".
      case Kind::BelowPath: return {Rx::seq({Rx::globxPrime(true, body), Rx::rx("(/.*)?")}), assoc};
      case Kind::Regex: return {Rx::rx(body), assoc};
    }
  } catch (const Rx::ParseError&) {
  } catch (const Rx::NotSupported&) {
  }
  throw Prefs::IllegalValue("Malformed pattern \"" + q + "\".");
}

// The caller must hold st.lock, because the compiled fields are rewritten here.
void recompileIfNeeded(Pred::State& st) {
  const Case::caseOps& ops = Case::ops();
  const StringList& current = Prefs::read(st.pref);
  if (ops.mode() == st.seenMode && st.defaults == st.seenDefaults && current == st.seenPref) return;
  // Applied to the union and to each association alike, so that test and assoc agree on case.
  auto adjust = [&ops](const Rx& r) { return ops.caseInsensitiveMatch() ? Rx::case_insensitive(r) : r; };
  std::vector<Rx> all;
  std::vector<std::pair<Rx, std::string>> associations;
  auto add = [&](const std::string& t) {
    CompiledPattern c = compilePattern(t);
    all.push_back(c.rx);
    if (c.assoc) associations.emplace_back(adjust(c.rx), *c.assoc);
  };
  // The order matters for the associations, where assoc returns the first match; the union gives
  // the same answer in any order.
  for (const auto& t : *st.defaults) add(t);
  for (const auto& t : current) add(t);
  // Only a complete compilation is recorded, so a failure is raised again
  // by the next query.
  st.compiled = adjust(Rx::alt(all));
  st.associations = std::move(associations);
  st.seenPref = current;
  st.seenDefaults = st.defaults;
  st.seenMode = ops.mode();
}

}  // namespace

Pred Pred::create(const std::string& name, bool local, bool advanced, const std::string& fullDoc) {
  auto st = std::make_shared<State>();
  st->name = name;
  std::string summary = std::string(advanced ? "!" : "") + "add a pattern to the " + name + " list";
  st->pref = Prefs::create<StringList>(
      name, {}, summary, fullDoc,
      [](const StringList& old, const std::string& t) {
        // Called for its exception alone: a bad pattern is reported while the preference is being
        // set instead of at a later query.
        compilePattern(t);
        StringList l;
        l.reserve(old.size() + 1);
        l.push_back(t);
        l.insert(l.end(), old.begin(), old.end());
        return l;
      },
      [](const StringList& l) { return l; }, local);
  return Pred(std::move(st));
}

void Pred::check(const std::string& pattern) { compilePattern(pattern); }

// The patterns are not checked here, so a malformed one raises IllegalValue from the next query,
// which sees the new pointer and recompiles.
void Pred::addDefaultPatterns(const Pred& p, const StringList& list) {
  auto l = std::make_shared<StringList>(list);
  l->insert(l->end(), p.state_->defaults->begin(), p.state_->defaults->end());
  p.state_->defaults = std::move(l);
}

void Pred::alias(const Pred& p, const std::string& name) { Prefs::alias(p.state_->pref, name); }

void Pred::intern(const Pred& p, const StringList& list) { Prefs::set(p.state_->pref, list); }

StringList Pred::extern_(const Pred& p) { return Prefs::read(p.state_->pref); }

namespace {
std::string matchedForm(const std::string& s) { return Case::ops().normalizeMatchedString(s); }
}  // namespace

bool Pred::test(const Pred& p, const std::string& s) {
  State& st = *p.state_;
  const std::string m = matchedForm(s);
  // The lock is held through the match as well, since matching can extend the automaton's caches.
  std::unique_lock<std::mutex> g(st.lock);
  recompileIfNeeded(st);
  bool result = Rx::match_str(Rx::force(st.compiled), m);
  // Released before the debug output, so that printing does not hold up another thread's query.
  g.unlock();
  Util::debug("pred", [&] { Util::msg("%s '%s' = %s\n", st.name, s, result ? "true" : "false"); });
  return result;
}

std::string Pred::assoc(const Pred& p, const std::string& s) {
  State& st = *p.state_;
  std::unique_lock<std::mutex> g(st.lock);
  recompileIfNeeded(st);
  std::string m = matchedForm(s);
  // Each association has its own automaton and they are tried in turn, so the cost grows with
  // their number.
  for (auto& [rx, str] : st.associations)
    if (Rx::match_str(Rx::force(rx), m)) return str;
  throw NotFound();
}

// When nothing matches the result is an empty list, where assoc would raise NotFound.
StringList Pred::assoc_all(const Pred& p, const std::string& s) {
  State& st = *p.state_;
  std::unique_lock<std::mutex> g(st.lock);
  recompileIfNeeded(st);
  std::string m = matchedForm(s);
  StringList out;
  for (auto& [rx, str] : st.associations)
    if (Rx::match_str(Rx::force(rx), m)) out.push_back(str);
  return out;
}

StringList Pred::extern_associated_strings(const Pred& p) {
  State& st = *p.state_;
  std::unique_lock<std::mutex> g(st.lock);
  // No path is matched here, but the associations would be out of date without this after a
  // preference change.
  recompileIfNeeded(st);
  StringList out;
  for (auto& a : st.associations) out.push_back(a.second);
  return out;
}
