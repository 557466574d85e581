// The driver as the user meets it: zintra-text (and zintra) run as
// programs, their output and exit status compared whole.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/remote.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/zutil.hpp"
#include "ui/strings.hpp"
#include "ui/uicommon.hpp"
#include "zbase/prefs.hpp"

namespace {

using TestSupport::ProgramResult;

class DriverProcess : public ::testing::Test {
 protected:
  // HOME and the state directory are the fixture's, so that nothing here
  // touches the real ones.
  // DISPLAY is unset unless display names one.
  ProgramResult run(const std::vector<std::string>& args, const std::string& program = "zintra-text",
                    const std::string& display = "") {
    // Returns once the program has ended, with its two output streams and its status kept apart.
    // The state directory is not created here, so a test that needs a file in it makes it first.
    return TestSupport::runProgram(TestSupport::programPath(program), args,
                                   {{"HOME", tmp.path()}, {"ZINTRA", tmp.sub("state")}, {"DISPLAY", display}});
  }
  // Takes the text from the manual linked into this test binary. An unknown name gives a text that
  // says so, which then shows up in the failed comparison.
  static std::string section(const std::string& name) {
    for (const auto& s : Strings::manualSections())
      if (s.name == name) return s.text;
    return "(no section " + name + ")";
  }
  TestSupport::TempDir tmp;
};

const std::string versionLine = std::string("zintra version ") + Zutil::versionText() + "\n";
// What a server writes when its client is gone from the start: its header,
// or nothing when it saw the end of its input before it could flush.
bool serverOutput(const std::string& out) {
  const std::string& h = Remote::connectionHeader();
  // Accepts the whole header followed by anything, or a shorter output that the header begins
  // with, such as none at all. Any other text, an error message for instance, fails both halves.
  return out.rfind(h, 0) == 0 || (out.size() < h.size() && h.rfind(out, 0) == 0);
}


TEST_F(DriverProcess, Version) {
  ProgramResult r = run({"-version"});
  EXPECT_EQ(r.out, versionLine);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(DriverProcess, DocTopics) {
  ProgramResult r = run({"-doc", "topics"});
  // Names are right-aligned to 15 columns: "about" has 10 spaces before it and "tutorial" 7.
  // Thirteen topics are listed, fewer than the sections that "-doc all" prints.
  EXPECT_EQ(r.out,
            "Documentation topics:\n"
            "          about About Zintra\n"
            "         people People\n"
            "          lists Mailing Lists and Bug Reporting\n"
            "         status Development Status\n"
            "        copying Copying\n"
            "            ack Acknowledgements\n"
            "        install Installation\n"
            "       tutorial Tutorial\n"
            "         basics Basic Concepts\n"
            "       failures Invariants\n"
            "        running Running Zintra\n"
            "            ssh Installing Ssh\n"
            "           news Changes in Version 2.49.543\n"
            "\n"
            "Type \"zintra -doc <topic>\" for detailed information about <topic>\n"
            "or \"zintra -doc all\" for the whole manual\n"
            "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(DriverProcess, DocAllPrintsSixteenSections) {
  // The program holds the same preference registry as this binary, so the
  // reference section is the same too.
  std::string expected = "\n";
  int printed = 0;
  for (const auto& s : Strings::manualSections())
    if (s.title != "Junk") {
      expected += s.text + "\n";
      ++printed;
    }
  // Guards the loop above: the expected text comes from the same table as the program's, so a
  // section missing from both would otherwise go unnoticed. Adding a section means raising this
  // number.
  EXPECT_EQ(printed, 16);
  ProgramResult r = run({"-doc", "all"});
  EXPECT_EQ(r.out, expected);
  // Wider than the filter on titles, since the word may not occur in the body of a printed section
  // either.
  EXPECT_EQ(r.out.find("Junk"), std::string::npos);
  EXPECT_EQ(r.status, 0);
}

TEST_F(DriverProcess, DocOneSectionTheValueGivenLast) {
  // Both spellings of an option with a value are tried, as two arguments and joined by "=". Here
  // "tutorial" is dropped entirely rather than printed before "news".
  ProgramResult r = run({"-doc", "tutorial", "-doc", "news"});
  EXPECT_EQ(r.out, "\n" + section("news") + "\n");
  EXPECT_EQ(r.status, 0);
  r = run({"-doc=ssh"});
  EXPECT_EQ(r.out, "\n" + section("ssh") + "\n");
}

TEST_F(DriverProcess, DocUnknownTopicIsNoError) {
  ProgramResult r = run({"-doc", "nosuch"});
  EXPECT_EQ(r.out, "Documentation topic nosuch not recognized:\nType \"zintra -doc topics\" for a list\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(DriverProcess, Prefsdocs) {
  ProgramResult r = run({"-prefsdocs"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("\\begin{description}\n\\item [{", 0), 0u) << r.err.substr(0, 200);
  EXPECT_NE(r.err.find("\\item [{doc \\tt xxx}]\n"), std::string::npos);
  // 18 is the length of the closing line, its newline included, so nothing may follow it.
  EXPECT_EQ(r.err.substr(r.err.size() - 18), "\\end{description}\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(DriverProcess, UiChoice) {
  // A wrong -ui value prints the usage on standard output, while the runs below, which lack roots,
  // print their help on standard error. Both end with status 1, so the stream tells the two cases
  // apart.
  ProgramResult r = run({"-ui", "foo"});
  EXPECT_EQ(r.out, Prefs::oneLineDocs(Uicommon::usageText()) + "\n");
  EXPECT_EQ(r.out.rfind(Uicommon::usageText(), 0), 0u);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  // The value given last decides.
  // (The start-up reads every -ui value, so a bad one fails there.)
  r = run({"-ui", "graphic", "-ui", "text"});
  EXPECT_EQ(r.err, Uicommon::usageHelpText()) << "the text interface without roots, and no notice";
  EXPECT_EQ(r.status, 1);
  // Without -ui each program's own default kind starts.
  r = run({});
  EXPECT_EQ(r.err, Uicommon::usageHelpText());
  EXPECT_EQ(r.status, 1);
  // A display that cannot be opened counts as none.
  r = run({}, "zintra", ":99");
  EXPECT_EQ(r.err, Uicommon::usageHelpText());
  EXPECT_EQ(r.status, 1);
  // Without a display zintra runs its text interface.
  r = run({}, "zintra");
  EXPECT_EQ(r.err, Uicommon::usageHelpText());
  EXPECT_EQ(r.status, 1);
  // The fallback is silent here. The comparison is exact, so the notice that zintra-text gives for
  // the same option at the end of this test would make it fail.
  r = run({"-ui", "graphic"}, "zintra");
  EXPECT_EQ(r.err, Uicommon::usageHelpText());
  EXPECT_EQ(r.status, 1);
  // zintra's text interface is the real one.
  r = run({"-ui", "text"}, "zintra");
  EXPECT_EQ(r.err, Uicommon::usageHelpText());
  EXPECT_EQ(r.status, 1);
  // The text-only program says so and stays with its text interface.
  r = run({"-ui", "graphic"});
  EXPECT_EQ(r.err, "This Zintra binary only provides the text GUI...\n" + Uicommon::usageHelpText());
  EXPECT_EQ(r.status, 1);
}

TEST_F(DriverProcess, ZintraWithoutADisplaySynchronizesWithTheTextInterface) {
  for (const char* d : {"a", "b"}) ASSERT_EQ(::mkdir(tmp.sub(d).c_str(), 0700), 0);
  tmp.writeFile("a/f", "from a");
  ProgramResult r = run({tmp.sub("a"), tmp.sub("b"), "-batch"}, "zintra");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The file in the second replica shows that an interface really ran and synchronized, which the
  // exit status alone would not.
  EXPECT_EQ(tmp.readFile("b/f"), "from a");
}

TEST_F(DriverProcess, CommandLineErrorsEndWithStatusTwo) {
  // One row each for an unknown option, an option lacking its value and a value that is not a
  // boolean. Status 2 sets these apart from the status 1 of the failures in the other tests. The
  // two streams are joined because the usage may appear on either.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-nosuchoption"}, {"a", "-doc"}, {"-batch=maybe"}}) {
    SCOPED_TRACE(args.front());
    ProgramResult r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE((r.out + r.err).find(Uicommon::usageText()), std::string::npos) << r.out << r.err;
  }
}

TEST_F(DriverProcess, BadSocketValue) {
  for (std::string v : {"abc", "http", "12x", ""}) {
    SCOPED_TRACE(v);
    ProgramResult r = run({"-socket", v});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Zintra failed: Fatal error: -socket must be followed by a number\n");
    EXPECT_EQ(r.status, 1);
  }
  // A number the address lookup would wrap round.
  for (std::string v : {"65536", "65537", "-5", "99999999999999999999"}) {
    SCOPED_TRACE(v);
    ProgramResult r = run({"-socket", v});
    // Only the 20-digit value is longer than 10 characters. It is too large even for a 64-bit
    // integer and so is reported as not being a number, while the others are read as numbers and
    // then refused by range. In 16 bits 65536 would become port 0 and 65537 port 1.
    EXPECT_EQ(r.err, v.size() > 10 ? "Zintra failed: Fatal error: -socket must be followed by a number\n"
                                   : "Zintra failed: Fatal error: -socket: port " + v +
                                         " is not between 0 and 65535\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(DriverProcess, ServerFailureIsReported) {
  // Calls runProgram directly because run() would set HOME to a directory that exists, and the
  // failure wanted here is that of entering a missing one.
  ProgramResult r = TestSupport::runProgram(TestSupport::programPath("zintra-text"), {"-server"},
                                            {{"HOME", tmp.sub("no-such-home")}, {"ZINTRA", tmp.sub("state")}});
  EXPECT_EQ(r.err.rfind("Zintra failed: Fatal error: Error in changing working directory", 0), 0u) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST_F(DriverProcess, ServerOnStandardInputAndOutput) {
  // Standard input is at its end: the server sees its client gone and ends
  // normally, having made the state directory.
  ProgramResult r = run({"-server"});
  EXPECT_TRUE(serverOutput(r.out)) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.sub("state").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the state directory is open to
  // its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DriverProcess, Precedence) {
  enum Mode { Version, Prefsdocs, DocAll, DocTopics, Server, SocketError, Usage };
  struct Row {
    std::vector<std::string> args;
    Mode mode;
  };
  // Together the rows fix one order, whatever the order on the command line: version, prefsdocs,
  // doc, server, socket, ui. An option that loses is not even checked, so "-socket x" does no harm
  // beside -server. For -version and -server being given is what counts, so "=false" selects them
  // as well. -host alone selects nothing, which leaves the bad -ui value to fail.
  const std::vector<Row> rows = {
      {{"-version", "-doc", "all"}, Version},
      {{"-doc", "all", "-version"}, Version},
      {{"-version=false"}, Version},
      {{"-server", "-prefsdocs", "-version"}, Version},
      {{"-doc", "all", "-prefsdocs"}, Prefsdocs},
      {{"-socket", "x", "-doc", "topics"}, DocTopics},
      {{"-server", "-doc", "all"}, DocAll},
      {{"-socket", "x", "-server"}, Server},
      {{"-ui", "foo", "-socket", "x"}, SocketError},
      {{"-ui", "foo", "-server=false"}, Server},
      {{"-ui", "foo", "-host", "127.0.0.1"}, Usage},
  };
  for (const auto& row : rows) {
    std::string line;
    for (const auto& a : row.args) line += a + " ";
    SCOPED_TRACE(line);
    ProgramResult r = run(row.args);
    // Each mode is recognised by how its output starts, or by the whole of it where that is short.
    // That is enough to tell which option won.
    switch (row.mode) {
      case Version:
        EXPECT_EQ(r.out, versionLine);
        break;
      case Prefsdocs:
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("\\begin{description}", 0), 0u);
        break;
      case DocAll:
        EXPECT_EQ(r.out.rfind("\nZintra File Synchronizer\n", 0), 0u);
        break;
      case DocTopics:
        EXPECT_EQ(r.out.rfind("Documentation topics:\n", 0), 0u);
        break;
      case Server:
        EXPECT_TRUE(serverOutput(r.out)) << r.out;
        EXPECT_EQ(r.err, "");
        break;
      case SocketError:
        EXPECT_EQ(r.err, "Zintra failed: Fatal error: -socket must be followed by a number\n");
        break;
      case Usage:
        EXPECT_EQ(r.out.rfind(Uicommon::usageText(), 0), 0u);
        break;
    }
    // Only the two rows that end in an error have status 1; a mode that did its work ends with 0.
    EXPECT_EQ(r.status, row.mode == SocketError || row.mode == Usage ? 1 : 0);
  }
}

TEST_F(DriverProcess, SpecialOptionsInAProfileHaveNoEffect) {
  // The program has not run yet, so the state directory has to be made before the profile can be
  // put into it.
  ASSERT_EQ(::mkdir(tmp.sub("state").c_str(), 0700), 0);
  tmp.writeFile("state/default.prf", "server = true\nversion = true\n");
  ProgramResult r = run({});
  // A version request would have printed its line here. The usage help on standard error shows
  // that the run went on to the ordinary start without roots, and so did not become a server
  // either.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Uicommon::usageHelpText());
  EXPECT_EQ(r.status, 1);
}

}  // namespace
