/*
 * Keeps one process-wide set of tables of named preferences and fills in their values from
 * profiles, the command line and received dumps. The create functions pair a value cell with
 * closures that set, print, reset, dump and load it, and registerPref files these under the
 * preference's name. Profile text goes through readAFile and parseLines, which call each other for
 * includes, and processLines then runs the setters; the command line reaches the same setters
 * through a Zarg table. Registration has to come first, since unregistered names are rejected.
 * addLine writes a setting to a profile without changing the value in memory.
 */
#include "zbase/prefs.hpp"

#include <algorithm>

#include "system/system.hpp"
#include "zbase/util.hpp"

namespace Prefs {

namespace {

// ---------------------------------------------------------------- local helpers

// Appends text, creating the file with mode 0600; the system's message on
// failure.  Opened through openfile, whose error carries the bare message.
std::optional<std::string> appendToFile(const std::string& path, const std::string& text) {
  try {
    System::out_channel ch(
        System::openfile(path, {System::DescrFlag::wronly, System::DescrFlag::creat, System::DescrFlag::append}, 0600));
    ch.output_string(text);
    // Stands inside the try so that an error raised on closing is returned like one from opening
    // or writing.
    ch.close();
  } catch (const OsError& e) {
    return e.message();
  } catch (const SysError& e) {
    return e.text;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- tables

struct Entry {
  // The first character is a mark: "*" keeps the preference out of the usage text, list and
  // documentation, and "!" puts it among the advanced options. Without a mark it is a basic
  // option.
  std::string summary;
  Zarg::optionAction action;
  std::string doc;
};
struct Dumper {
  std::string name;
  // Travels with the dump, so that load can skip a preference it does not know when that
  // preference is local.
  bool local;
  std::function<std::string()> f;
};
struct Tables {
  std::map<std::string, Entry> registry;
  // Has no entry for aliases or for summaries marked "*", which is why typ answers UNKNOWN for
  // them and list omits them.
  std::map<std::string, PrefKind> kinds;
  std::map<std::string, std::string> aliases;
  // The three lists below are kept oldest first and walked backwards.
  std::vector<std::pair<std::string, std::function<std::vector<std::string>()>>> printers;
  std::vector<std::function<void()>> resetters;
  std::vector<Dumper> dumpers;
  std::map<std::string, std::function<void(const std::string&)>> loaders;
  // The stat taken before each profile was read, included profiles too; profileUnchanged compares
  // these with the files as they are now.
  std::vector<std::pair<std::string, System::stats>> profilesRead;  // newest last
  std::optional<std::string> selectedProfile;
};
// Built on the first call, so preferences can be registered during static initialisation whatever
// the order of the source files.
Tables& tables() {
  static Tables t;
  return t;
}

struct Handles {
  Pref<std::string> addprefsto;
};
Handles& handles() {
  static Handles h;
  return h;
}

}  // namespace

// ---------------------------------------------------------------- registration

void registerPref(Registration r) {
  Tables& t = tables();
  // Checked before a table is touched, so a refused registration leaves them as they were. Aliases
  // live in the same registry, so the name of an alias is refused here too.
  if (t.registry.count(r.name)) throw Util::Fatal("Preference " + r.name + " registered twice");
  t.registry.emplace(r.name, Entry{r.summary, r.action, r.doc});
  if (!Util::startswith(r.summary, "*")) t.kinds[r.name] = r.kind;
  t.dumpers.push_back({r.name, r.local, std::move(r.dumper)});
  t.printers.emplace_back(r.name, std::move(r.printer));
  t.resetters.push_back(std::move(r.resetter));
  t.loaders[r.name] = std::move(r.loader);
}

Pref<bool> createBool(const std::string& name, bool def, const std::string& summary, const std::string& doc,
                      bool local) {
  auto p = rawPref<bool>(name, def);
  auto cell = p.cell;
  // The setter writes to the cell that the returned handle also holds, so later reads of the
  // handle see the new value. setExplicitly is raised even when the value given equals the
  // default.
  Zarg::TakeBool action{[cell](bool b) {
    cell->value = b;
    cell->setExplicitly = true;
  }};
  registerTyped<bool>(p, local, def ? summary + " (default true)" : summary, doc, PrefKind::BOOL, action,
                      [](const bool& v) { return std::vector<std::string>{v ? "true" : "false"}; });
  return p;
}

Pref<std::int64_t> createInt(const std::string& name, std::int64_t def, const std::string& summary,
                             const std::string& doc, bool local) {
  auto p = rawPref<std::int64_t>(name, def);
  auto cell = p.cell;
  Zarg::TakeInt action{[cell](std::int64_t n) {
    cell->value = n;
    cell->setExplicitly = true;
  }};
  registerTyped<std::int64_t>(p, local, summary, doc, PrefKind::INT, action,
                              [](const std::int64_t& v) { return std::vector<std::string>{std::to_string(v)}; });
  return p;
}

namespace {
// Serves both createString and createFspath: the kind is STRING and the setter stores the text as
// given, without checking or expanding a path.
Pref<std::string> createText(const std::string& name, const std::string& def, const std::string& summary,
                             const std::string& doc, bool local) {
  auto p = rawPref<std::string>(name, def);
  auto cell = p.cell;
  Zarg::TakeString action{[cell](const std::string& s) {
    cell->value = s;
    cell->setExplicitly = true;
  }};
  registerTyped<std::string>(p, local, summary, doc, PrefKind::STRING, action,
                             [](const std::string& v) { return std::vector<std::string>{v}; });
  return p;
}
}  // namespace

Pref<std::string> createString(const std::string& name, const std::string& def, const std::string& summary,
                               const std::string& doc, bool local) {
  return createText(name, def, summary, doc, local);
}

Pref<std::string> createFspath(const std::string& name, const std::string& def, const std::string& summary,
                               const std::string& doc, bool local) {
  return createText(name, def, summary, doc, local);
}

Pref<std::vector<std::string>> createStringList(const std::string& name, const std::string& summary,
                                                const std::string& doc, bool local) {
  auto p = rawPref<std::vector<std::string>>(name, {});
  auto cell = p.cell;
  Zarg::TakeString action{[cell](const std::string& s) {
    // Adds to the front instead of replacing: setting "a" and then "b" leaves {"b", "a"}.
    cell->value.insert(cell->value.begin(), s);
    cell->setExplicitly = true;
  }};
  registerTyped<std::vector<std::string>>(p, local, summary, doc, PrefKind::STRING_LIST, action,
                                          [](const std::vector<std::string>& v) { return v; });
  return p;
}

Pref<BoolWithDefaultValue> createBoolWithDefault(const std::string& name, const std::string& summary,
                                                 const std::string& doc, bool local) {
  auto p = rawPref<BoolWithDefaultValue>(name, BoolWithDefaultValue::Default);
  auto cell = p.cell;
  Zarg::TakeString action{[cell](const std::string& s) {
    // Text outside these four words, "no" and the empty string included, gives False; nothing is
    // refused.
    if (s == "yes" || s == "true") cell->value = BoolWithDefaultValue::True;
    else if (s == "default" || s == "auto") cell->value = BoolWithDefaultValue::Default;
    else cell->value = BoolWithDefaultValue::False;
    cell->setExplicitly = true;
  }};
  registerTyped<BoolWithDefaultValue>(p, local, summary, doc, PrefKind::BOOLDEF, action,
                                      [](const BoolWithDefaultValue& v) {
                                        switch (v) {
                                          case BoolWithDefaultValue::True: return std::vector<std::string>{"true"};
                                          case BoolWithDefaultValue::False: return std::vector<std::string>{"false"};
                                          default: return std::vector<std::string>{"default"};
                                        }
                                      });
  return p;
}

// Gives a registered preference a second option name. The alias gets a copy of the setter but no
// dumper, printer, resetter or loader, so the preference is still dumped, printed and reset once.
void aliasName(const std::string& registeredName, const std::string& newname) {
  Tables& t = tables();
  auto it = t.registry.find(registeredName);
  if (it == t.registry.end()) throw Util::Fatal("Preference " + registeredName + " not registered");
  // Taking over another preference's name would silently drop its option.
  if (t.registry.count(newname)) throw Util::Fatal("Preference " + newname + " registered twice");
  t.registry.emplace(newname, Entry{"*", it->second.action, ""});
  t.aliases[newname] = registeredName;
}

// ---------------------------------------------------------------- queries

void resetToDefaults() {
  Tables& t = tables();
  for (auto it = t.resetters.rbegin(); it != t.resetters.rend(); ++it) (*it)();
  // With the records gone, profileUnchanged answers true until a profile is read again. The
  // selected profile is kept.
  t.profilesRead.clear();
}

// A name that is not an alias comes back as it is, registered or not. Kinds and loaders are keyed
// by the registered name, so an alias must be mapped here before typ can find it.
std::string canonicalName(const std::string& n) {
  auto& a = tables().aliases;
  auto it = a.find(n);
  return it == a.end() ? n : it->second;
}

PrefKind typ(const std::string& n) {
  auto& k = tables().kinds;
  auto it = k.find(n);
  return it == k.end() ? PrefKind::UNKNOWN : it->second;
}

// Unknown and "*" names give empty texts, not an error. The last field is true for a basic option:
// "!file to add new prefs to" yields the text without its "!" and false.
Documentation documentation(const std::string& n) {
  auto& r = tables().registry;
  auto it = r.find(n);
  if (it == r.end() || Util::startswith(it->second.summary, "*")) return {"", "", false};
  const std::string& s = it->second.summary;
  if (Util::startswith(s, "!")) return {s.substr(1), it->second.doc, false};
  return {s, it->second.doc, true};
}

std::vector<std::string> list() {
  std::vector<std::string> names;
  for (auto& [n, k] : tables().kinds) names.push_back(n);
  return names;
}

// Stricter than the setter of createBoolWithDefault: just "true" and "false", in lower case, are
// accepted.
bool string2bool(const std::string& name, const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  throw Util::Fatal(name + " expects a boolean value, but \n" + text + " is not a boolean");
}

std::int64_t string2int(const std::string& name, const std::string& text) {
  if (auto n = Zarg::parseInt(text)) return *n;
  throw Util::Fatal(name + " expects an integer value, but\n" + text + " is not an integer");
}

// ---------------------------------------------------------------- transfer

std::vector<PrefDump> dump() {
  std::vector<PrefDump> out;
  auto& d = tables().dumpers;
  // Newest registration first, with one entry per preference whether or not it was set explicitly.
  for (auto it = d.rbegin(); it != d.rend(); ++it) out.push_back({it->name, it->local, it->f()});
  return out;
}

// Applies the entries in order and stops at the first failure; values loaded before it stay in
// force.
void load(const std::vector<PrefDump>& entries) {
  auto& loaders = tables().loaders;
  for (const auto& e : entries) {
    auto it = loaders.find(e.name);
    if (it == loaders.end()) {
      if (e.local) continue;
      throw Util::Fatal("Preference " + e.name + " not found: inconsistent Zintra versions??");
    }
    try {
      it->second(e.data);
    } catch (const Codec::DecodeError&) {
      throw Util::Fatal("Preference " + e.name + ": malformed value received: inconsistent Zintra versions??");
    }
  }
}

void dumpPrefsToStderr() {
  std::string out = "Preferences:\n";
  auto& p = tables().printers;
  // A list preference takes one "name = value" line per element, so an empty list prints nothing.
  for (auto it = p.rbegin(); it != p.rend(); ++it)
    for (const auto& text : it->second()) out += Util::sprintf("%s = %s\n", it->first, text);
  Util::msgText(out);
}

// ---------------------------------------------------------------- profiles

std::optional<std::string>& selectedProfile() { return tables().selectedProfile; }
const Pref<std::string>& addprefsto() { return handles().addprefsto; }

// An existing file called exactly n wins; otherwise ".prf" is added whether or not that file
// exists. Given "work" and no such file, the result is the path of "work.prf", which addLine would
// then create.
std::string profilePathname(const std::string& n) {
  std::string path = Util::fileInZintraDir(n);
  // A name that cannot be examined counts as absent; opening it will say why.
  bool exists = false;
  try {
    exists = System::file_exists(path);
  } catch (const SysError&) {
  }
  return exists ? path : Util::fileInZintraDir(n + ".prf");
}

// Throws Transient when no profile is selected, whereas loadTheFile then does nothing.
std::string thePrefsFile() {
  auto& sel = selectedProfile();
  if (!sel) throw Util::Transient("No preference file has been specified");
  return profilePathname(*sel);
}

// A recorded profile must still be a regular file with the same size and modification time. One
// that cannot be examined counts as changed, and with no records the answer is true.
bool profileUnchanged() {
  for (const auto& [path, old] : tables().profilesRead) {
    try {
      System::stats now = System::stat(path);
      if (now.st_kind != System::file_kind::regular || now.st_mtime_ != old.st_mtime_ || now.st_size != old.st_size)
        return false;
    } catch (const OsError&) {
      return false;
    }
  }
  return true;
}

namespace {
// The profiles being read, outermost first, to catch include cycles.
struct Reading {
  std::string name;
  std::uint64_t dev;
  std::uint64_t ino;
};
std::vector<Reading>& readingStack() {
  static std::vector<Reading> s;
  return s;
}

// Runs f; any system failure becomes the profile's "not found".
template <typename F>
auto orNotFound(const std::string& n, F&& f) -> decltype(f()) {
  // Just the two system errors are caught, so a Util::Fatal raised inside f keeps its own text.
  try {
    return f();
  } catch (const OsError&) {
  } catch (const SysError&) {
  }
  throw Util::Fatal(Util::sprintf("Preference file %s not found", n));
}
}  // namespace

// Returns the profile's settings, with those of its includes in place, but applies none of them.
std::vector<ProfileEntry> readAFile(const std::string& n) {
  std::string path = profilePathname(n);
  // Taken before the contents are read: if the file changes meanwhile, the record holds the older
  // state and profileUnchanged can notice.
  System::stats st = orNotFound(n, [&] { return System::stat(path); });
  auto& stack = readingStack();
  // Files are matched by device and inode, so a cycle through two names of one file is found too.
  // If "a" includes "b" and "b" includes "a", the stack holds a and b when a comes round again,
  // and the message ends "a -> b -> a". A finished file has been popped, so including it twice in
  // a row is allowed.
  for (std::size_t i = 0; i < stack.size(); ++i)
    if (stack[i].dev == st.st_dev && stack[i].ino == st.st_ino) {
      std::string chain;
      for (std::size_t j = i; j < stack.size(); ++j) chain += stack[j].name + " -> ";
      throw Util::Fatal("Cycle of 'include' directives in preference files: " + chain + n);
    }
  tables().profilesRead.emplace_back(path, st);
  std::vector<std::string> lines = orNotFound(n, [&] {
    System::in_chan ch = System::open_in_bin(path);
    std::vector<std::string> read;
    try {
      for (;;) read.push_back(ch->input_line());
    } catch (const EndOfFile&) {
    }
    ch->close();
    return read;
  });
  // A UTF-8 byte-order mark would otherwise become part of the first line, hiding a '#' or an
  // include there or spoiling the first option name.
  if (!lines.empty() && Util::startswith(lines[0], "\xEF\xBB\xBF")) lines[0].erase(0, 3);

  stack.push_back({n, st.st_dev, st.st_ino});
  // Declared after the push, so it removes exactly that entry, also when parseLines throws. A
  // leftover entry would make a later read of the same file look like a cycle.
  struct Pop {
    ~Pop() { readingStack().pop_back(); }
  } pop;
  return parseLines(n, lines);
}

std::vector<ProfileEntry> parseLines(const std::string& file, const std::vector<std::string>& lines) {
  std::vector<ProfileEntry> entries;
  int lineNo = 0;
  for (const std::string& raw : lines) {
    // Blank and comment lines count too, so the numbers in messages match the file, starting from
    // 1.
    ++lineNo;
    const std::string line = Util::removeTrailingCR(raw);
    std::string trimmed = Util::trimWhitespace(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // Tested on the untrimmed line, so the word must start in the first column; an indented one is
    // taken for a setting and needs an '='.
    if (line.compare(0, 8, "include ") == 0) {
      auto words = Util::splitIntoWords(line, ' ');
      if (words.size() != 2)
        throw Util::Fatal(Util::sprintf("File \"%s\", line %d:\nGarbled 'include' directive: %s", file, lineNo, line));
      auto included = readAFile(words[1]);
      // Included entries keep their own file name and line numbers and take the place of the
      // directive. A setting below the include is therefore applied later and overrides a
      // single-valued one from it.
      entries.insert(entries.end(), included.begin(), included.end());
      continue;
    }
    // The first '=' splits the line, so a value may hold more of them: "ignore = Name a=b" gives
    // "ignore" and "Name a=b".
    std::size_t eq = line.find('=');
    if (eq == std::string::npos)
      throw Util::Fatal(Util::sprintf("File \"%s\", line %d:\nGarbled line (no '='):\n%s", file, lineNo, line));
    entries.push_back(
        {file, lineNo, Util::trimWhitespace(line.substr(0, eq)), Util::trimWhitespace(line.substr(eq + 1))});
  }
  return entries;
}

// Runs the setters in order and stops at the first bad entry, leaving earlier ones set. A garbled
// line or an absent include is reported before this starts, since its callers here parse the whole
// text first.
void processLines(const std::vector<ProfileEntry>& entries) {
  auto& registry = tables().registry;
  for (const auto& e : entries) {
    auto where = fmt::format("File \"{}\", line {}: ", e.file, e.line);
    auto it = registry.find(e.name);
    if (it == registry.end()) throw Util::Fatal(where + "`" + e.name + "' is not a valid option");
    // Copy: a setter may not change the registry, but the entry must outlive it.
    Zarg::optionAction action = it->second.action;
    try {
      if (auto* b = std::get_if<Zarg::TakeBool>(&action)) b->f(string2bool(e.name, e.value));
      else if (auto* i = std::get_if<Zarg::TakeInt>(&action)) i->f(string2int(e.name, e.value));
      else if (auto* s = std::get_if<Zarg::TakeString>(&action)) s->f(e.value);
      else throw Util::Fatal("internal error: preference " + e.name + " has an unusual action");
    } catch (const IllegalValue& m) {
      throw Util::Fatal(where + m.text);
    }
  }
}

void loadTheFile() {
  if (auto& sel = selectedProfile()) processLines(readAFile(*sel));
}

// Messages name "<internal>" as the file. Include lines work here as in a profile.
void loadStrings(const std::vector<std::string>& lines) { processLines(parseLines("<internal>", lines)); }

// Writes to the addprefsto file, or to the selected profile when that preference is empty. A
// failed write is warned about and returned as text, not thrown.
std::string addLine(const std::string& line) {
  const std::string& to = read(addprefsto());
  std::string target = to.empty() ? thePrefsFile() : profilePathname(to);
  // A line break would make the rest of the text a separate profile line, read back as a setting
  // of its own.
  if (line.find('\n') != std::string::npos)
    throw Util::Fatal(
        Util::sprintf("Refusing to add to %s a line holding a line break: '%s'", target, Util::escaped(line)));
  Util::debug("prefs", [&] { Util::msg("Adding '%s' to %s\n", Util::escaped(line), Util::escaped(target)); });
  // The leading break keeps the addition apart from a last line without a line end. If the file
  // did end with one, an empty line results, which parseLines skips.
  if (auto error = appendToFile(target, "\n" + line)) {
    std::string text = Util::sprintf("Could not write preferences file (%s)\n", *error);
    Util::warn(text);
    return text;
  }
  return "'" + line + "' added to profile " + target;
}

std::string add(const std::string& name, const std::string& value) { return addLine(name + " = " + value); }

// The returned text is dropped; a failed write still shows through the warning in addLine.
void addComment(const std::string& text) { addLine("# " + text); }

// ---------------------------------------------------------------- command line

Zarg::Table argspecs(const ActionMap& f) {
  Zarg::Table table;
  // Hidden preferences and aliases are included, so they work as options although the usage text
  // omits them. The help field stays empty because oneLineDocs composes that text.
  for (auto& [n, e] : tables().registry) table.push_back({"-" + n, f(n, e.action), ""});
  return table;
}

std::string prefArg(const Zarg::optionAction& a) {
  if (std::holds_alternative<Zarg::TakeBool>(a)) return "";
  if (std::holds_alternative<Zarg::TakeString>(a)) return "xxx";
  if (std::holds_alternative<Zarg::TakeInt>(a)) return "n";
  throw Util::Fatal("internal error: Prefs.prefArg of an unusual action");
}

std::string oneLineDocs(const std::string& u) {
  std::string basic, advanced;
  for (auto& [n, e] : tables().registry) {
    if (e.summary.empty() || e.summary[0] == '*') continue;
    bool adv = e.summary[0] == '!';
    std::string arg = prefArg(e.action);
    std::string head = arg.empty() ? n : n + " " + arg;
    // Pads the name and its argument to 18 characters: "addprefsto xxx" has 14 and gets 4 spaces.
    // A head of 18 or more gets a single space, so the summary never touches it.
    std::string line = " -" + head + std::string(head.size() < 18 ? 18 - head.size() : 1, ' ') +
                       (adv ? e.summary.substr(1) : e.summary) + "\n";
    (adv ? advanced : basic) += line;
  }
  return u + "\n" + "Basic options: \n" + basic + "\nAdvanced options: \n" + advanced;
}

void printUsage(const std::string& u) {
  Zarg::usage(argspecs([](const std::string&, const Zarg::optionAction& a) { return a; }), oneLineDocs(u));
}

void processCmdLine(const std::string& u, const ActionMap& f) {
  // Starts again from the beginning, so that scanCmdLine and parseCmdLine can both go over the
  // same arguments.
  Zarg::argIndex() = 0;
  Zarg::Table table = argspecs(f);
  const std::string docs = oneLineDocs(u);
  std::function<void(const std::string&)> anonymous;
  auto& registry = tables().registry;
  // A string preference named "rest" receives the arguments that are not options. Without one,
  // such an argument prints the usage and exits with status 2.
  if (auto it = registry.find("rest"); it != registry.end()) {
    Zarg::optionAction a = f("rest", it->second.action);
    if (auto* s = std::get_if<Zarg::TakeString>(&a)) anonymous = s->f;
  }
  // Holds table and docs by reference, so it must not be kept beyond this call.
  if (!anonymous)
    anonymous = [&](const std::string&) {
      std::fputs("Anonymous arguments not allowed\n", stdout);
      Zarg::usage(table, docs);
      Util::exit(2);
    };
  try {
    Zarg::parse(table, anonymous, docs);
  } catch (const IllegalValue& m) {
    throw Util::Fatal(Util::sprintf("%s \n%s\n", m.text, docs));
  }
}

void parseCmdLine(const std::string& u) {
  processCmdLine(u, [](const std::string&, const Zarg::optionAction& a) { return a; });
}

// Goes over the command line without setting a preference: the setters are swapped for recorders
// of the same type, so the arguments are still parsed by type.
std::map<std::string, std::vector<std::string>> scanCmdLine(const std::string& u) {
  std::map<std::string, std::vector<std::string>> seen;
  auto record = [&seen](const std::string& n, std::string v) {
    auto& values = seen[n];
    // Newest first, as in createStringList: "-x a -x b" records {"b", "a"} under "x". An alias is
    // recorded under its own name, not the registered one.
    values.insert(values.begin(), std::move(v));
  };
  processCmdLine(u, [&](const std::string& n, const Zarg::optionAction& a) -> Zarg::optionAction {
    if (std::holds_alternative<Zarg::TakeBool>(a))
      return Zarg::TakeBool{[=](bool b) { record(n, b ? "true" : "false"); }};
    if (std::holds_alternative<Zarg::TakeInt>(a))
      return Zarg::TakeInt{[=](std::int64_t i) { record(n, std::to_string(i)); }};
    return Zarg::TakeString{[=](const std::string& s) { record(n, s); }};
  });
  return seen;
}

// Chosen by a non-empty doc, not by the summary's mark; aliases drop out because aliasName gives
// them an empty one.
std::vector<VisiblePref> listVisiblePrefs() {
  std::vector<VisiblePref> out;
  for (auto& [n, e] : tables().registry)
    if (!e.doc.empty()) out.push_back({n, e.action, e.doc});
  return out;
}

// Writes LaTeX to stderr. The text is complete before output starts, so if prefArg throws, nothing
// is printed.
void printFullDocs() {
  std::string out = "\\begin{description}\n";
  for (const auto& p : listVisiblePrefs())
    out += Util::sprintf("\\item [{%s \\tt %s}]\n%s\n\n", p.name, prefArg(p.action), p.doc);
  out += "\\end{description}\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// ---------------------------------------------------------------- tests

struct TestScope::Saved {
  Tables tables;
};
// The tables are copied before they are emptied. Nested scopes must end in reverse order, or the
// wrong tables come back. Handles and the stack of profiles being read are not saved.
TestScope::TestScope() : saved_(std::make_unique<Saved>(Saved{tables()})) { tables() = Tables(); }
TestScope::~TestScope() { tables() = std::move(saved_->tables); }

// Must run before addLine, which reads this handle. A second call on the same tables throws
// because the name is taken; the empty tables of a TestScope accept it again.
void init() {
  handles().addprefsto = createString(
      "addprefsto", "", "!file to add new prefs to",
      "By default, new preferences added by Zintra (e.g., new \\verb|ignore| clauses) will be appended to whatever "
      "preference file Zintra was told to load at the beginning of the run.  Setting the preference "
      "\\texttt{addprefsto \\ARG{filename}} makes Zintra add new preferences to the file named \\ARG{filename} "
      "instead.");
}

}  // namespace Prefs
