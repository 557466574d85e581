/*
 * Reads the raw command line and either serves a one-shot mode and ends the process or starts the
 * user interface. Body calls init first, and init hands the scanned options back when no special
 * mode took over; Body then looks for -ui among them and starts the interface. The two server
 * modes run inside catch_all, so an exception there goes to failed and becomes exit status 1.
 * initModule registers the same options as preferences and has to run before socketPref or uiPref
 * give a registered handle.
 */
#include "ui/main.hpp"

#include <cstdio>

#include "fs/os.hpp"
#include "remote/remote.hpp"
#include "support/zutil.hpp"
#include "ui/strings.hpp"

namespace Main {

namespace {

// Filled by initModule; until then both members are default-constructed.
struct Handles {
  Prefs::Pref<std::optional<std::int64_t>> socket;
  Prefs::Pref<Uicommon::uiKind> ui;
};
// A function-local static is made on the first call, so the handles exist however early another
// module's start-up reaches them.
Handles& handles() {
  static Handles h;
  return h;
}

// Writes by length and not as a format, so percent signs in the manual text come out as they are.
void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// The scan puts the value given last at the front, hence front() and not back(). Null covers both
// an absent option and one without values; the pointer refers into args and is valid while that
// entry is.
const std::string* lastValue(const ScannedCmdLine& args, const std::string& name) {
  auto it = args.find(name);
  if (it == args.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// Looks at the name alone; the value given with the option plays no part.
bool present(const ScannedCmdLine& args, const std::string& name) { return args.count(name) != 0; }

// Accepts an optional minus and then digits, nothing else: "", "-", "+5" and " 5" all give
// nullopt. A lone "-" fails because the sign is skipped only when something follows it.
std::optional<std::int64_t> decimal(const std::string& s) {
  std::size_t i = s.size() > 1 && s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Tests before multiplying, since signed overflow is undefined. With v at 922337203685477580,
    // a next digit 7 still fits and gives INT64_MAX, while 8 is refused.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

// Shared by parsePort and the preference's parser, so both report bad text in the same words.
const char* const socketNotANumber = "-socket must be followed by a number";

}  // namespace

void failed(const std::exception_ptr& e) {
  Util::msg("Zintra failed: %s\n", Uicommon::exn2string(e));
  Util::exit(1);
}

void printDoc(const std::string& topic) {
  // Built afresh on each call, which lets the running section list the preferences registered by
  // now.
  const auto sections = Strings::manualSections();
  const std::string q = "\"";
  const std::string name = Zutil::programName;
  if (topic == "all") {
    out("\n");
    for (const auto& s : sections)
      if (s.title != "Junk") out(s.text + "\n");
  } else if (topic == "topics") {
    out("Documentation topics:\n");
    for (const auto& s : sections)
      if (!s.name.empty()) out(Util::sprintf("   %12s %s\n", s.name, s.title));
    out("\nType " + q + name + " -doc <topic>" + q + " for detailed information about <topic>\n");
    out("or " + q + name + " -doc all" + q + " for the whole manual\n\n");
  } else {
    // Names are compared exactly, and the first match ends the search.
    for (const auto& s : sections)
      if (s.name == topic) {
        out("\n" + s.text + "\n");
        return;
      }
    out(Util::sprintf("Documentation topic %s not recognized:", topic));
    out("\nType " + q + name + " -doc topics" + q + " for a list\n");
  }
}

std::int64_t parsePort(const std::string& text) {
  auto v = decimal(text);
  if (!v) throw Util::Fatal(socketNotANumber);
  // The address lookup would take 65537 for port 1.
  if (*v < 0 || *v > 65535) throw Util::Fatal("-socket: port " + text + " is not between 0 and 65535");
  return *v;
}

// Returns only if no special mode was asked for, or if Util::exit itself came back.
ScannedCmdLine init() {
  // No heap compaction to tune, and no backtraces are recorded: the
  // unexpected-error texts of exn2string end with their line end.
  ScannedCmdLine args = Prefs::scanCmdLine(Uicommon::usageText());

  if (present(args, "version")) {
    out(Util::sprintf("%s version %s\n", Zutil::programName, Zutil::versionText()));
    Util::exit(0);
  }
  if (present(args, "prefsdocs")) {
    Prefs::printFullDocs();
    Util::exit(0);
  }
  if (const std::string* topic = lastValue(args, "doc")) {
    printDoc(*topic);
    Util::exit(0);
  }

  Util::supplyFileInZintraDirFn([](const std::string& n) { return Os::fileInZintraDir(n); });

  if (present(args, "server")) {
    catch_all([] {
      Os::createZintraDir();
      Remote::beAServer();
    });
    Util::exit(0);
  }
  if (const std::string* port = lastValue(args, "socket")) {
    // Copies of port and host are taken because lastValue returns pointers into args.
    std::string p = *port;
    const std::string* host = lastValue(args, "host");
    std::optional<std::string> h = host ? std::optional<std::string>(*host) : std::nullopt;
    catch_all([&] {
      // The scan keeps the text as written; a service name or garbage
      // must not reach the address lookup.
      parsePort(p);
      // Comes after parsePort, so a bad port ends the run before the state directory is created.
      Os::createZintraDir();
      Remote::waitOnPort(h, p);
    });
    Util::exit(0);
  }
  return args;
}

void Body(const Uicommon::UiModule& ui) {
  ScannedCmdLine args = init();
  Uicommon::uiKind kind = ui.defaultKind;
  if (const std::string* v = lastValue(args, "ui")) {
    if (*v == "graphic") {
      kind = Uicommon::uiKind::Graphic;
    } else if (*v == "text") {
      kind = Uicommon::uiKind::Text;
    } else {
      // Reached for any other spelling, "Text" included, as the comparison is case-sensitive.
      Prefs::printUsage(Uicommon::usageText());
      Util::exit(1);
    }
  }
  ui.start(kind);
}

const Prefs::Pref<std::optional<std::int64_t>>& socketPref() { return handles().socket; }
const Prefs::Pref<Uicommon::uiKind>& uiPref() { return handles().ui; }

void initModule() {
  // The handles of these options are dropped: init finds them by name in the scan.
  Prefs::createBool("version", false, "print version and exit",
                    "Prints the version number and exits.  Only meaningful on the command line.");
  Prefs::createString("doc", "", "show documentation ('-doc topics' lists topics)",
                      "Prints one section of the built-in manual on standard output and exits: "
                      "\\texttt{-doc \\ARG{topic}} shows that section, \\verb|-doc all| the whole manual "
                      "and \\verb|-doc topics| the names of the sections.");
  Prefs::createBool("prefsdocs", false, "*show full documentation for all preferences (and then exit)", "");
  Prefs::createBool("server", false, "*normal or server mode", "");
  handles().socket = Prefs::create<std::optional<std::int64_t>>(
      "socket", std::nullopt, "!act as a server on a socket", "",
      [](const std::optional<std::int64_t>&, const std::string& s) -> std::optional<std::int64_t> {
        // Checks the form only; the range 0 to 65535 is parsePort's business, so 70000 is accepted
        // here.
        auto v = decimal(s);
        if (!v) throw Prefs::IllegalValue(socketNotANumber);
        return v;
      },
      [](const std::optional<std::int64_t>& v) {
        return v ? std::vector<std::string>{std::to_string(*v)} : std::vector<std::string>{};
      });
  Prefs::createString("host", "", "!bind the socket to this host name in server socket mode", "");
  handles().ui = Prefs::create<Uicommon::uiKind>(
      "ui", Uicommon::uiKind::Graphic, "!select UI ('text' or 'graphic'); command-line only",
      "Chooses the interface: \\verb|graphic| or \\verb|text|.  It is read only on the command line; "
      "written in a profile it has no effect.  A program built with the text interface only ignores it.",
      [](const Uicommon::uiKind&, const std::string& s) {
        if (s == "text") return Uicommon::uiKind::Text;
        if (s == "graphic") return Uicommon::uiKind::Graphic;
        throw Prefs::IllegalValue(
            "option ui :\ntext -> textual user interface\ngraphic -> graphic user interface\n" + s +
            " is not a legal value");
      },
      [](const Uicommon::uiKind& k) {
        return std::vector<std::string>{k == Uicommon::uiKind::Text ? "text" : "graphic"};
      });
}

}  // namespace Main
