// Prefs: the one flat registry of every setting, its profiles, its command
// line and the transfer of all values to a server.
//
// Each module creates its preferences in its own init() and keeps the
// returned handle; Prefs::read gives the current value.  Creating a name
// twice is Util::Fatal "Preference <name> registered twice".  A summary
// starting with "*" hides a preference (no usage line, not in list/typ,
// still accepted and transferred); "!" marks it advanced.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/codec.hpp"
#include "zbase/util.hpp"
#include "zbase/zarg.hpp"

namespace Prefs {

enum class PrefKind { BOOL, INT, STRING, STRING_LIST, BOOLDEF, CUSTOM, UNKNOWN };
enum class BoolWithDefaultValue { True, False, Default };
ZINTRA_CODEC_ENUM(BoolWithDefaultValue, BoolWithDefaultValue::Default);

// Raised by the parser of a custom preference.
struct IllegalValue : Util::NamedException {
  std::string text;
  explicit IllegalValue(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
  const char* registeredName() const noexcept override { return "Prefs.IllegalValue"; }
};

template <typename T>
struct Cell {
  T value;
  T defaultValue;
  std::vector<std::string> names;  // newest alias first, registered name last
  bool setExplicitly = false;
};

// A preference handle; copies share the one preference.
template <typename T>
struct Pref {
  std::shared_ptr<Cell<T>> cell;
};

// ------------------------------------------------------------ access

template <typename T> const T& read(const Pref<T>& p) { return p.cell->value; }
template <typename T> void set(const Pref<T>& p, T v) {
  p.cell->value = std::move(v);
  p.cell->setExplicitly = true;
}
// Changes the value only when nobody set it explicitly; the default stays.
template <typename T> void overrideDefault(const Pref<T>& p, T v) {
  if (!p.cell->setExplicitly) p.cell->value = std::move(v);
}
template <typename T> const T& readDefault(const Pref<T>& p) { return p.cell->defaultValue; }
template <typename T> const std::vector<std::string>& name(const Pref<T>& p) { return p.cell->names; }
template <typename T> bool setExplicitly(const Pref<T>& p) { return p.cell->setExplicitly; }

// ------------------------------------------------------------ value encoding

// A preference value travels inside a dump as the project's codec encodes
// the pair (value, names); a custom preference's type needs a codec entry.
template <typename T>
using DumpedValue = std::pair<T, std::vector<std::string>>;

// ------------------------------------------------------------ registration

// The type-independent half of every creation.
struct Registration {
  std::string name;
  bool local;
  std::string summary;
  std::string doc;
  PrefKind kind;
  Zarg::optionAction action;
  std::function<std::vector<std::string>()> printer;
  std::function<void()> resetter;
  std::function<std::string()> dumper;
  std::function<void(const std::string&)> loader;
};
void registerPref(Registration r);

template <typename T>
Pref<T> rawPref(const std::string& name, T defaultValue) {
  return Pref<T>{std::make_shared<Cell<T>>(Cell<T>{defaultValue, defaultValue, {name}, false})};
}

// Registers p with its printer, resetter, dumper and loader.
template <typename T>
void registerTyped(const Pref<T>& p, bool local, const std::string& summary, const std::string& doc, PrefKind kind,
                   Zarg::optionAction action, std::function<std::vector<std::string>(const T&)> print) {
  auto cell = p.cell;
  Registration r{cell->names.back(), local, summary, doc, kind, std::move(action), nullptr, nullptr, nullptr, nullptr};
  r.printer = [cell, print] { return print(cell->value); };
  r.resetter = [cell] {
    cell->value = cell->defaultValue;
    cell->setExplicitly = false;
  };
  r.dumper = [cell] { return Codec::encodeString(DumpedValue<T>{cell->value, cell->names}); };
  r.loader = [cell](const std::string& data) {
    // The sender's names are not installed.
    cell->value = Codec::decodeString<DumpedValue<T>>(data).first;
  };
  registerPref(std::move(r));
}

// A boolean; a true default appends " (default true)" to the summary.
Pref<bool> createBool(const std::string& name, bool def, const std::string& summary, const std::string& doc,
                      bool local = false);
Pref<std::int64_t> createInt(const std::string& name, std::int64_t def, const std::string& summary,
                             const std::string& doc, bool local = false);
Pref<std::string> createString(const std::string& name, const std::string& def, const std::string& summary,
                               const std::string& doc, bool local = false);
// A path text (System.fspath is a UTF-8 byte string).
Pref<std::string> createFspath(const std::string& name, const std::string& def, const std::string& summary,
                               const std::string& doc, bool local = false);
// Default empty; each occurrence puts its text in front.
Pref<std::vector<std::string>> createStringList(const std::string& name, const std::string& summary,
                                                const std::string& doc, bool local = false);
// "yes"/"true" -> True, "default"/"auto" -> Default, anything else False.
Pref<BoolWithDefaultValue> createBoolWithDefault(const std::string& name, const std::string& summary,
                                                 const std::string& doc, bool local = false);

// A custom preference: intern(current, text) gives the new value and may
// raise IllegalValue; printer gives the printed form.  T needs a codec
// entry.
template <typename T>
Pref<T> create(const std::string& name, T def, const std::string& summary, const std::string& doc,
               std::function<T(const T&, const std::string&)> intern,
               std::function<std::vector<std::string>(const T&)> printer, bool local = false) {
  Pref<T> p = rawPref<T>(name, std::move(def));
  auto cell = p.cell;
  Zarg::TakeString action{[cell, intern](const std::string& s) {
    cell->value = intern(cell->value, s);
    cell->setExplicitly = true;
  }};
  registerTyped<T>(p, local, summary, doc, PrefKind::CUSTOM, action, std::move(printer));
  return p;
}

// Registers newname as a hidden alias of p and puts it in front of p's names;
// a name already registered is Util::Fatal "Preference <n> registered twice".
void aliasName(const std::string& registeredName, const std::string& newname);
template <typename T>
void alias(const Pref<T>& p, const std::string& newname) {
  aliasName(p.cell->names.back(), newname);
  p.cell->names.insert(p.cell->names.begin(), newname);
}

// ------------------------------------------------------------ registry queries

// Every preference back to its default, setExplicitly cleared; the record
// of profiles read is forgotten.
void resetToDefaults();
std::string canonicalName(const std::string& n);
PrefKind typ(const std::string& n);
struct Documentation {
  std::string summary;  // without its "!"
  std::string doc;
  bool basic;
};
Documentation documentation(const std::string& n);
std::vector<std::string> list();  // visible names in byte order

// "true"/"false", else Util::Fatal.
bool string2bool(const std::string& name, const std::string& text);
// The integer syntax of Zarg::parseInt, else Util::Fatal.
std::int64_t string2int(const std::string& name, const std::string& text);

// ------------------------------------------------------------ transfer

struct PrefDump {
  std::string name;
  bool local;
  std::string data;  // (value, names) in the value encoding
};
ZINTRA_CODEC_FIELDS(PrefDump, name, local, data)
// One entry per preference, newest registered first.
std::vector<PrefDump> dump();
// Installs each value.  An unknown name is skipped when local, else
// Util::Fatal "Preference <name> not found: inconsistent Zintra versions??";
// undecodable data is Util::Fatal naming the preference.
void load(const std::vector<PrefDump>& entries);
void dumpPrefsToStderr();

// ------------------------------------------------------------ profiles

struct ProfileEntry {
  std::string file;  // the profile name as given to the reader
  int line;          // from 1
  std::string name;
  std::string value;
};

// The profile chosen for this run, set by the interfaces.
std::optional<std::string>& selectedProfile();
const Pref<std::string>& addprefsto();

// fileInZintraDir(n) when something of that name exists, else n + ".prf".
std::string profilePathname(const std::string& n);
// Path of the selected profile; Util::Transient when none is selected.
std::string thePrefsFile();
// Whether every profile read is still a regular file with the same
// modification time and size.
bool profileUnchanged();
// The entries of profile n and its includes in file order.  A missing file:
// Util::Fatal "Preference file <n> not found"; a cycle of includes:
// Util::Fatal naming the chain of profiles.
std::vector<ProfileEntry> readAFile(const std::string& n);
std::vector<ProfileEntry> parseLines(const std::string& file, const std::vector<std::string>& lines);
void processLines(const std::vector<ProfileEntry>& entries);
void loadTheFile();
void loadStrings(const std::vector<std::string>& lines);
// Appends "\n" + line to the profile in use (addprefsto, else the selected
// one) and returns a text for the user; a write failure is a warning whose
// text is returned.  A line holding a line break is Util::Fatal: nothing
// may add settings through a value.
std::string addLine(const std::string& line);
std::string add(const std::string& name, const std::string& value);
void addComment(const std::string& text);

// ------------------------------------------------------------ command line

// (name, registry action) -> the action to use.
using ActionMap = std::function<Zarg::optionAction(const std::string&, const Zarg::optionAction&)>;
Zarg::Table argspecs(const ActionMap& f);
// "" for TakeBool, "xxx" for TakeString, "n" for TakeInt.
std::string prefArg(const Zarg::optionAction& a);
std::string oneLineDocs(const std::string& u);
void printUsage(const std::string& u);
// Parses the whole command line (Zarg::argv()) with argspecs(f).  An
// anonymous argument goes to "rest" when registered; otherwise the process
// ends with status 2.  IllegalValue becomes Util::Fatal "<m> \n<usage>\n".
void processCmdLine(const std::string& u, const ActionMap& f);
void parseCmdLine(const std::string& u);
// The values given per name as written (aliases stay), latest first; no
// preference changes.
std::map<std::string, std::vector<std::string>> scanCmdLine(const std::string& u);
struct VisiblePref {
  std::string name;
  Zarg::optionAction action;
  std::string doc;
};
std::vector<VisiblePref> listVisiblePrefs();
void printFullDocs();  // LaTeX description list on standard error

// ------------------------------------------------------------ tests

// Saves the whole registry, starts an empty one and puts the saved one back
// when destroyed, so a test registers exactly the preferences it needs.
// Existing handles keep working; their values are not restored.
class TestScope {
 public:
  TestScope();
  ~TestScope();
  TestScope(const TestScope&) = delete;
  TestScope& operator=(const TestScope&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

void init();

}  // namespace Prefs
