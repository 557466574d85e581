/*
 * Holds the built-in manual and turns preference documentation from its TeX-like markup into
 * wrapped plain text. Most sections are fixed literals; manualSections joins them, in printing
 * order, with a version text and a preference list made at the time of the call. For that list,
 * preferenceList takes each registered preference, runs its long text through docToPlain and
 * ascii, and has wrap lay it out. The list therefore covers just the preferences registered before
 * manualSections is called.
 */
#include "ui/strings.hpp"

#include <cctype>
#include <cstring>
#include <sstream>

#include "support/zutil.hpp"
#include "zbase/prefs.hpp"

namespace Strings {

namespace {

// Like the other manual texts this is a raw literal: indentation, blank lines and backslashes are
// printed as typed, and a closing parenthesis directly followed by a double quote would end it
// early. The first line repeats the title given in manualSections, because printDoc prints the
// text without the title. These literals do not pass through ascii, so they have to be typed in
// plain ASCII.
const char* const overview = R"(Overview

  Zintra is a file synchronizer.  It keeps two copies of a directory tree,
  called replicas, in step: changes made in either replica since the last
  synchronization are found and carried over to the other one.  The two
  replicas may lie on the same machine or on two machines; in the second
  case the other machine is reached through a remote shell such as ssh, or
  through a TCP socket, and it runs a copy of Zintra as a server.

  Each run compares each replica with a record of the state both replicas
  had after the previous run (the archive).  A path that changed in one
  replica only is propagated to the other one; a path that changed in both
  replicas is a conflict and is left alone unless you decide otherwise.
  You review the proposed actions, change the ones you disagree with, and
  then Zintra carries them out: file contents (whole, or only the parts
  that differ, by the rsync method), deletions, directories, symbolic links
  and permissions.  At the end it records the new common state on both
  machines.

  Zintra is careful: a failure in the middle of a run leaves every file
  either in its old state or in its new one, never half written, and it
  never overwrites a change it has not seen.
)";

// Just a heading. Its entry in manualSections has no name, so the topic list leaves it out while
// the whole manual prints it.
const char* const preface = R"(Preface
)";

const char* const people = R"(People

  Zintra is written and maintained by the Zintra developers, who thank
  everyone who has reported problems, tried out test versions and sent in
  corrections.
)";

// The quoted version command is answered by Main::init, which prints and exits before any
// interface starts, so it also works where the graphical one cannot open.
const char* const lists = R"(Mailing Lists and Bug Reporting

  Questions about using Zintra, and reports of problems, go to the
  project's issue tracker.  A good report says which version you run (the
  output of "zintra -version" on both machines), what you did, what you
  expected and what happened instead.  When a run fails, running it again
  with "-debug all" and attaching the output (remove private file names
  first) helps a lot.

  If a problem shows only with data you cannot share, please try to
  reproduce it on a small example first.
)";

// Reached as topic "status"; the exit statuses are described elsewhere, in the running section.
const char* const status = R"(Development Status

  Zintra is under active development.  The files it keeps between runs
  (archives, fingerprint caches) carry a format number, so that a file
  written by another version is recognised rather than misread.  Two
  machines must run the same major version of Zintra to talk to each
  other; the version header that the server sends first makes sure of it.
)";

const char* const copying = R"(Copying

  Zintra is distributed under the terms of the licence that comes with its
  source code.  It is provided as it is, without warranty of any kind:
  keep backups of data that matters to you, as with any tool that changes
  files for you.
)";

const char* const ack = R"(Acknowledgements

  The design of Zintra owes much to earlier work on file synchronization,
  on the rsync algorithm and on careful, recoverable updates of files.
  Thanks go to everyone whose testing and reports made it better.
)";

// The program names, the build steps and the output directory are plain text here; nothing ties
// them to the build, so a change there has to be carried over by hand.
const char* const install = R"(Installation

  Zintra comes as two programs built from the same sources: zintra, which
  offers a graphical interface and the text interface, and zintra-text,
  which offers the text interface only and needs no graphical library.

  To build them you need a C++20 compiler, CMake, Ninja, the fmt library
  and OpenSSL's crypto library; the graphical program also needs GTK+ 2.
  From the top of the source tree:

      make build

  puts both programs in build/src/programs/.  Copy them to a directory in
  your search path.

  To synchronize with another machine, Zintra must be installed there too,
  in a directory that the remote shell finds (or named by the "servercmd"
  preference), and the two must have the same major version: check with
  "zintra -version" on both.

  Zintra keeps its own files in a state directory: $ZINTRA when that
  variable is set, otherwise .zintra in your home directory.  It creates
  the directory (readable by you only) when it is missing.
)";

// Near its end this text sends the reader to the topics running, basics and failures. Those words
// are keys in manualSections and printDoc matches them exactly, so renaming a key means changing
// the text too.
const char* const tutorial = R"(Tutorial

  This tutorial synchronizes two small directories on one machine and
  then explains how to do the same with a second machine.

  Preparing the replicas

    Make a directory with a few files, and an empty one:

      mkdir a.tmp b.tmp
      echo hello > a.tmp/greeting
      mkdir a.tmp/sub
      echo world > a.tmp/sub/planet

  The first synchronization

    Run the text interface with the two directories as roots:

      zintra-text a.tmp b.tmp

    Zintra finds no archive for this pair of roots, says so, and looks at
    both replicas.  Everything in a.tmp is new, so it proposes to copy it
    to b.tmp.  Each item is shown on one line: the state in the first
    replica, an arrow, the state in the second replica, and the path, for
    example

      file     ---->            greeting

    and waits for a key.  Press Return (or f) to accept the proposal, > or
    < to choose a direction yourself, / to skip the item, and ? to see all
    the commands.  After the last item Zintra asks whether to propagate
    the changes; answer y.  When it has finished, b.tmp holds the same
    files as a.tmp, and both archives record that state.

  Changes on both sides

    Now change a.tmp/greeting, delete b.tmp/sub/planet and run the same
    command again.  Zintra proposes to copy greeting from a.tmp to b.tmp
    and to delete sub/planet in a.tmp: it knows which replica changed
    because it compares each one with its archive.  If you change the same
    file in both replicas, the item is a conflict, shown as <-?->, and
    nothing happens to it unless you choose a direction, merge the two
    versions (m, when a merge program is set up) or look at the
    differences first (d).

  Profiles

    Instead of typing the roots each time, put them in a profile, a file
    in the state directory (.zintra in your home directory).  A profile
    named work is the file work.prf:

      # my work files
      root = /home/me/work
      root = ssh://server.example.org/work
      ignore = Name *.o

    and "zintra-text work" uses it.  When you give only the two roots,
    Zintra uses the profile "default", and creates it when it is missing.

  Two machines

    To synchronize with another machine, name the remote root with the
    shell that reaches it:

      zintra-text /home/me/work ssh://me@server.example.org/work

    Zintra starts "zintra -server" on that machine through ssh.  A path
    after the host is relative to your home directory there; write two
    slashes (ssh://host//srv/data) for an absolute one.  Only one of the
    two roots may be remote.

  Going further

    "zintra -doc running" describes the command line, profiles and every
    preference; "zintra -doc basics" explains the ideas behind what you
    have just seen, and "zintra -doc failures" what Zintra guarantees when
    something goes wrong.
)";

// Preference names such as path, ignore, prefer and force are typed in by hand, unlike the
// generated list in the running section, so a renamed preference has to be changed here as well.
const char* const basics = R"(Basic Concepts

  Roots

    A replica's root is the directory at its top.  A root is written as a
    local path (relative to the current directory or absolute), or with a
    prefix that says how to reach it:

      /home/me/work                        a local directory
      file:///home/me/work                 the same, written as a URL
      ssh://user@host:port/path            through ssh (user and port optional)
      rsh://user@host/path                 through rsh
      socket://host:port/path              through a TCP socket server

    For ssh and rsh the path is relative to the home directory on the
    remote machine unless it starts with a slash (ssh://host//abs/path).
    Exactly two roots are synchronized, and at most one of them is remote.

  Paths

    A path is a name relative to a root, such as src/main.c; both
    replicas are seen as the same tree of paths.  The "path" preference
    restricts a run to some paths, and "ignore" patterns leave paths out
    entirely.

  Updates

    Zintra keeps, on each machine, an archive per replica: the state that
    the replica had after the last successful synchronization.  A path is
    updated in a replica when its contents, kind or permissions differ from
    the archive.  To find updates quickly it trusts a file's size,
    modification time and inode number when they are unchanged, and
    otherwise compares a fingerprint (an MD5 digest) of the contents.

  Conflicts

    A path updated in both replicas, to different states, is a conflict.
    Zintra never resolves a conflict by itself unless you tell it to (with
    "prefer", "force" or a direction chosen during the review).  A path
    changed in both replicas in the same way is not a conflict: Zintra
    just records it as equal.

  Reconciliation

    Reconciliation pairs the updates of both replicas into one proposed
    action per path: copy from the first replica to the second, copy from
    the second to the first, merge, or leave as a conflict.  A path that
    could not be examined (for instance because it is unreadable) is shown
    as a problem with its error message.  After you have reviewed the
    actions they are propagated, and the new state is committed to both
    archives.
)";

// The topic key is "failures" although the heading reads Invariants; the tutorial refers to it by
// the key. The ".zintra." prefix it names is also the one Profilefile gives its temporary files.
const char* const failures = R"(Invariants

  Zintra is built so that a failure at any moment - a crash, a lost
  connection, a full disk, an interruption by Ctrl-C - leaves your data
  safe:

  - Every path is, at every moment, either in its original state or in
    its correct final state.  New contents are first written to a
    temporary file beside the target (its name starts with ".zintra.")
    and then renamed into place, so a half-written file never takes the
    place of a good one.

  - A file is never replaced or deleted when it changed after Zintra
    looked at it: just before each change the target is examined again,
    and the item fails instead of overwriting the new change.  After a
    copy the source is checked too, and a copy of contents that changed
    underway is refused.

  - The archives on both machines are updated together, in two steps,
    after propagation.  If a run is interrupted between the steps, the
    next run notices that the archives disagree, locks them, and recovers
    a consistent state before it goes on.  A lock file left behind by an
    interrupted run makes the next run stop with a message that tells how
    to proceed.

  - When a replacement needs two renames that cannot be done at once,
    Zintra first writes a commit log (DANGER.README in your home
    directory) naming the files involved.  If you ever find this file,
    the message in it tells you where the files are; the next run refuses
    to start until it has been dealt with.

  - Zintra never deletes a whole replica without asking: when one replica
    became empty it asks first (the "confirmbigdel" preference), and in
    batch mode it refuses.

  Failures are reported per item: an item that fails is listed with its
  error, logged, and left for the next run; the others go on.  The exit
  status summarises the run: 0 when everything was done, 1 when some items
  were skipped, 2 when some failed, 3 for a fatal error or an
  interruption.
)";

// A bare heading that introduces the running section in the whole manual; having no name, it is
// missing from the topic list.
const char* const reference = R"(Reference Guide
)";

// Only the first half of the section: manualSections appends preferenceList() to it, so the last
// sentence has to lead into the list and end with a line break. The exit statuses given for
// -version, -doc and a wrong -ui value mirror what Main::init and Main::Body pass to Util::exit,
// and have to change with them.
const char* const runningIntro = R"(Running Zintra

  Command line

    zintra [options]
    zintra root1 root2 [options]
    zintra profilename [options]

    Every preference can be given as an option: -name value, or
    -name=value.  A boolean option alone (-batch) means true; -name=false
    turns it off.  An option given on the command line overrides the
    profile.  A preference that holds a list (ignore, path, ...) gains one
    element each time it is given.

    A few options are handled before anything else and end the program:
    -version prints the version, -doc prints this manual, -server serves
    one client on standard input and output (this is how a remote shell
    starts the server), and -socket N serves clients on TCP port N.  These
    options act only on the command line, never in a profile.

  Profiles

    A profile is a text file in the state directory ($ZINTRA, or .zintra in
    your home directory), named after the profile with ".prf" appended.
    Each line holds a preference name, "=" and a value:

      root = /home/me/work
      root = ssh://server.example.org/work
      path = projects
      ignore = Name *.tmp
      batch = true

    Lines starting with "#" are comments, and "include name" reads the
    profile "name" at that point.  The text interface creates the profile
    when it is missing and adds new roots and ignore patterns to it.

  Path patterns

    The preferences ignore, ignorenot, merge, follow, backup and a few
    others take path patterns:

      Name pattern        the last name of the path matches the glob
      Path pattern        the whole path matches the glob
      BelowPath pattern   the path or one of its ancestors matches
      Regex regexp        the whole path matches the regular expression

    In globs, * matches any sequence of characters except "/", ? any one
    character, [abc] a character class and {a,b} one of the alternatives.
    Some patterns carry a text after "->", for instance the command of a
    merge pattern.

  Socket servers

    "zintra -socket N" listens on TCP port N.  Such a server asks no
    password and checks nobody: anyone who can reach the port can read and
    change every file you can.  It therefore listens on the loopback
    address 127.0.0.1 only, unless -host names another address, and says
    so when it starts.  To reach it from another machine, use an ssh
    tunnel rather than opening the port.

  Exit status

    0  everything was synchronized (also after -version and -doc)
    1  some items were skipped (also for a wrong -ui value)
    2  some items failed (also for an option the program does not know)
    3  a fatal error, an interruption or a refusal to go on

  Preferences

    Every preference, with its option form and what it does:
)";

// The server's own "zintra -version" output, which this text tells the reader to compare, is the
// line printed by Main::init with Zutil::versionText().
const char* const ssh = R"(Installing Ssh

  To synchronize with another machine through ssh you need an ssh client
  on your machine and an ssh server on the other one, and Zintra on both.

  Check first that you can log in: "ssh user@host" should give you a
  shell there.  Then check that Zintra is found on the other machine:
  "ssh user@host zintra -version" should print the same major version as
  your own copy.  If it is installed somewhere outside the remote search
  path, name it with the servercmd preference.

  To avoid typing a password at each run, make a key pair with
  "ssh-keygen", copy the public key to the other machine
  ("ssh-copy-id user@host") and use an ssh agent.  When ssh does ask for
  a password or pass phrase, Zintra passes the question on to you.

  The sshcmd preference names another ssh program, and sshargs adds
  options to its command line (for instance "-C" to compress the
  traffic).  A port other than 22 is given in the root:
  ssh://user@host:2222/path.
)";

// The version number is typed here and once more in the title in manualSections, so both have to
// be edited together. The about section differs: it asks Zutil::versionText() when it is built.
const char* const news = R"(Changes in Version 2.49.543

  Changes since the previous releases:

  - A server started with -socket listens on the loopback address unless
    -host names another, and warns that it checks no client.
  - The manual is built into the program: "zintra -doc topics" lists its
    sections.
  - Archives name the case mode they were built with, so a change of the
    ignorecase setting is noticed instead of misreading the archive.
  - Archives, caches, logs and profiles are created readable by their
    owner only.
)";

// printDoc recognises this section by its title, "Junk", and skips it when printing the whole
// manual; changing the title in manualSections would make the heading appear there.
const char* const junk = R"(Junk
)";

// Words wrapped to lines of at most width columns, each line indented.
std::string wrap(const std::string& text, std::size_t indent, std::size_t width) {
  // Paragraphs are separated by blank lines in the documentation texts.
  std::vector<std::string> paras;
  // The bound is inclusive so that an empty text, or one ending in a blank line, yields a last
  // empty paragraph, which is dropped further down. After the final piece pos becomes size + 2,
  // which ends the loop.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find("\n\n", pos);
    if (end == std::string::npos) end = text.size();
    paras.push_back(text.substr(pos, end - pos));
    // Skips the two line breaks. With three in a row the third one starts the next paragraph,
    // where it counts as white space and vanishes.
    pos = end + 2;
  }
  std::string out;
  bool firstPara = true;
  for (const auto& p : paras) {
    // Extraction splits at any white space, so single line breaks and runs of spaces in the source
    // text do not survive; the layout comes from the width alone.
    std::istringstream words(p);
    std::string word, line;
    std::string block;
    while (words >> word) {
      // The 1 is the space before the word. With indent 8 and width 76, a line of 60 characters
      // still takes a word of 7 (8 + 60 + 1 + 7 = 76), while a word of 8 starts a new line. The
      // test for an empty line lets a word longer than the width stand alone and run over, where
      // otherwise an empty line would be written before it.
      if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
        block += std::string(indent, ' ') + line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    // The loop writes a line only when the next word does not fit, so the last one is still
    // pending here.
    if (!line.empty()) block += std::string(indent, ' ') + line + "\n";
    // An empty paragraph adds neither text nor a separator, so several blank lines in a row come
    // out as one.
    if (block.empty()) continue;
    if (!firstPara) out += "\n";
    // Set by the first paragraph that has words, not the first in the list, so leading blank
    // paragraphs do not put an empty line at the top.
    firstPara = false;
    out += block;
  }
  return out;
}

// Bytes outside printable ASCII become '?': the manual is plain ASCII.
std::string ascii(std::string s) {
  for (char& c : s) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and fail the
    // comparison below.
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (u < 0x20 && c != '\n' && c != '\t')) c = '?';
    if (c == '\t') c = ' ';
  }
  return s;
}

// The word shown after an option name, with its leading space, so that the caller can append it
// directly.
std::string argWord(const std::string& name) {
  switch (Prefs::typ(name)) {
    case Prefs::PrefKind::BOOL:
      // A boolean option may stand alone on the command line, where it means true, so no argument
      // is shown.
      return "";
    case Prefs::PrefKind::INT:
      return " n";
    default:
      // Covers each remaining kind, strings and lists of any form alike.
      return " xxx";
  }
}

// Each entry is a blank line, the option indented by 4, then its summary and, if there is one, its
// long text, both indented by 8. An integer preference called depth, for example, would be headed
// "-depth n".
std::string preferenceList() {
  std::string out;
  for (const auto& name : Prefs::list()) {
    Prefs::Documentation d = Prefs::documentation(name);
    // The line break comes first and not last, which separates the first entry from the
    // introduction in runningIntro as well.
    out += "\n    -";
    out += name;
    out += argWord(name);
    out += "\n";
    // The note is added before wrapping so that it counts towards the line width. The summary
    // skips docToPlain, so markup in it would be printed literally.
    out += wrap(ascii(d.summary) + (d.basic ? "" : " (advanced)"), 8, 76);
    // Markup is removed before wrap measures the words, otherwise braces and command names would
    // count towards the width. Cleaning to ASCII also makes one byte equal one column.
    std::string doc = ascii(docToPlain(d.doc));
    // Several preferences, server and prefsdocs among them, register an empty long text. Testing
    // the trimmed result keeps such entries from ending in a stray blank line, and also covers a
    // text that consisted of markup alone.
    if (!Util::trimWhitespace(doc).empty()) {
      out += "\n";
      out += wrap(doc, 8, 76);
    }
  }
  return out;
}

}  // namespace

// A single pass with one cursor, i, which both lambdas share and group moves. The specific forms
// are tested before the general command, and nested groups are converted by recursion. For
// example, "\texttt{-doc \ARG{topic}} shows" becomes "-doc topic shows".
std::string docToPlain(const std::string& doc) {
  std::string out;
  std::size_t i = 0;
  // Near the end of the text compare sees fewer characters than s has and reports a difference, so
  // no separate length check is needed. It throws if i is beyond the size, so i has to be in range
  // when this is called; the loop condition sees to that.
  auto startsAt = [&](const char* s) { return doc.compare(i, std::strlen(s), s) == 0; };
  // The text up to the brace that closes the group opened before i.
  auto group = [&]() {
    // Starts at 1 because the caller has already stepped over the opening brace. Each inner brace
    // pair raises and lowers the count, so only the matching brace ends the scan.
    int depth = 1;
    std::size_t start = i;
    while (i < doc.size()) {
      if (doc[i] == '{') ++depth;
      // The decrement happens only for a closing brace, since the && stops earlier for other
      // characters. The break leaves i on the brace, which keeps it out of the extracted text.
      if (doc[i] == '}' && --depth == 0) break;
      ++i;
    }
    std::string g = doc.substr(start, i - start);
    // Steps over the closing brace. If the group was never closed, i is already at the end and the
    // rest of the text counts as its content.
    if (i < doc.size()) ++i;
    // The inner text lacks at least its opening brace and so is shorter than doc, which makes the
    // recursion end.
    return docToPlain(g);
  };
  while (i < doc.size()) {
    // Has to come before the general command branch, which would drop the name and leave the
    // delimiters in the output. The length test ensures there is a delimiter to read.
    if (startsAt("\\verb") && i + 5 < doc.size()) {
      char delim = doc[i + 5];
      // The delimiter is whatever character follows the command, and the text up to its next
      // occurrence is copied without conversion. In "\verb|text|" it stands at 5 and again at 10,
      // so the 4 characters from 6 are taken and i becomes 11.
      std::size_t end = doc.find(delim, i + 6);
      // Without a closing delimiter the rest of the text is taken; i then ends one past the size,
      // which the loop condition handles.
      if (end == std::string::npos) end = doc.size();
      out += doc.substr(i + 6, end - i - 6);
      i = end + 1;
    } else if (startsAt("\\sectionref{")) {
      // 12 is the length of the prefix including its brace, which leaves i where group expects it.
      i += 12;
      // Called for its effect on i alone; the returned key is thrown away.
      group();  // the key
      // The title is the second group and is printed in quotes: "\sectionref{running}{Running
      // Zintra}" gives the quoted words Running Zintra. If no second group follows directly,
      // nothing is printed for the reference.
      if (i < doc.size() && doc[i] == '{') {
        ++i;
        std::string title = group();
        out += '"';
        out += title;
        out += '"';
      }
    } else if (startsAt("{\\tt ") || startsAt("{\\em ") || startsAt("{\\bf ") || startsAt("{\\it ")) {
      // Each of the four prefixes is 5 characters long, counting the brace and the space. The
      // brace is thereby consumed, so group finds the one that closes it.
      i += 5;
      out += group();
    } else if (doc[i] == '\\' && i + 1 < doc.size() && std::isalpha(static_cast<unsigned char>(doc[i + 1]))) {
      // \command{text} keeps the text; a bare \command is dropped.
      std::size_t j = i + 1;
      while (j < doc.size() && std::isalpha(static_cast<unsigned char>(doc[j]))) ++j;
      // Moves past the whole run of letters, so the command name itself never reaches the output.
      i = j;
      if (i < doc.size() && doc[i] == '{') {
        ++i;
        // An unknown command is treated like a known one: its argument is converted and kept, so
        // new markup of this shape needs no branch of its own.
        out += group();
      } else if (i < doc.size() && doc[i] == ' ') {
        // One space after a bare command belongs to the command, as in TeX, and goes with it: "a
        // \dots b" becomes "a b".
        ++i;
      }
    } else if (doc[i] == '\\' && i + 1 < doc.size()) {
      // \\ is a line break; \_, \$, \& and the like are the character.
      out += doc[i + 1] == '\\' ? '\n' : doc[i + 1];
      // Both characters are consumed together, so the second backslash of a pair cannot start a
      // command: "\\tt" gives a line break followed by "tt". When the result goes through wrap, a
      // single break like this is only white space, and it takes two in a row to start a new
      // paragraph.
      i += 2;
    } else if (doc[i] == '{' || doc[i] == '}') {
      // Braces that merely group are dropped and their content is kept, so "a{b}c" becomes "abc".
      ++i;
    } else {
      // Ordinary characters end up here, and so does a backslash that is the last character of the
      // text, as the branches above need one more after it.
      out += doc[i++];
    }
  }
  return out;
}

// The order here is the order in which printDoc prints the whole manual and lists the topics.
// Names have to be unique to be reachable, since printDoc stops at the first match.
std::vector<Section> manualSections() {
  // Put together on each call from Zutil::versionText(), the same source that -version prints
  // from.
  const std::string about = std::string("Zintra File Synchronizer\nVersion ") + Zutil::versionText() + "\n";
  // Each entry holds the topic name, the title and the text. An empty name keeps a section out of
  // the topic list but not out of the whole manual, and the title is what the list shows beside
  // the name.
  return {
      {"about", "About Zintra", about},
      {"", "Overview", overview},
      {"", "Preface", preface},
      {"people", "People", people},
      {"lists", "Mailing Lists and Bug Reporting", lists},
      {"status", "Development Status", status},
      {"copying", "Copying", copying},
      {"ack", "Acknowledgements", ack},
      {"install", "Installation", install},
      {"tutorial", "Tutorial", tutorial},
      {"basics", "Basic Concepts", basics},
      {"failures", "Invariants", failures},
      {"", "Reference Guide", reference},
      {"running", "Running Zintra", std::string(runningIntro) + preferenceList()},
      {"ssh", "Installing Ssh", ssh},
      {"news", "Changes in Version 2.49.543", news},
      {"", "Junk", junk},
  };
}

}  // namespace Strings
