/*
 * Checks how root specifications given as text become Clroot values, how those are written back,
 * and which errors malformed ones raise. Roots are compared through show and errors through
 * failure, which turn both into strings, so a mismatch prints readably. The good cases make a
 * round trip: parse, write, and parse the written form again. The sshversion preference is shared
 * state that parseRoot uses for ssh roots, so the fixture resets it after each test.
 */
#include "remote/clroot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/raised.hpp"
#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace {

using Clroot::LocalRoot;
using Clroot::ShellRoot;
using Clroot::SocketRoot;
using std::nullopt;

// An absent part shows as - and a present one in quotes, so nullopt and an empty string stay
// distinct: LocalRoot{""} gives Local("") and LocalRoot{nullopt} gives Local(-).
std::string show(const Clroot::Clroot& r) {
  auto opt = [](const std::optional<std::string>& o) { return o ? "\"" + *o + "\"" : std::string("-"); };
  if (auto* l = std::get_if<LocalRoot>(&r)) return "Local(" + opt(l->path) + ")";
  if (auto* s = std::get_if<ShellRoot>(&r))
    return "Shell(" + s->shell + "," + s->host + "," + opt(s->user) + "," + opt(s->port) + "," + opt(s->path) + ")";
  auto& k = std::get<SocketRoot>(r);
  return "Socket(" + k.host + "," + k.port + "," + opt(k.path) + ")";
}

// Which failure a parse raised, and its text.
std::string failure(const std::string& s) {
  // An exception of another type is not caught here and fails the test, while a parse that
  // succeeds yields "(parsed)", which matches no expected text.
  try {
    Clroot::parseRoot(s);
  } catch (const InvalidArgument& e) {
    return "InvalidArgument: " + e.text;
  } catch (const Util::Fatal& e) {
    return "Fatal: " + e.text;
  } catch (const Prefs::IllegalValue& e) {
    return "IllegalValue: " + e.text;
  }
  return "(parsed)";
}

class ClrootTest : public ::testing::Test {
 protected:
  // Runs even when a test fails half way; a value left behind would change the shell of ssh roots
  // in later tests, for example to ssh2.
  void TearDown() override { Prefs::set(Clroot::sshversion(), std::string()); }
};

struct Good {
  std::string text;
  Clroot::Clroot root;
  std::string written;  // clroot2string of the root
};

TEST_F(ClrootTest, ParsesEveryFormAndWritesItBack) {
  const std::vector<Good> cases = {
      {"dir", LocalRoot{"dir"}, "dir"},
      {"/abs/dir", LocalRoot{"/abs/dir"}, "/abs/dir"},
      {"c:/dir", LocalRoot{"c:/dir"}, "c:/dir"},
      {"", LocalRoot{""}, ""},
      {"ssh2:/x", LocalRoot{"ssh2:/x"}, "ssh2:/x"},
      {"ssh://u@h/dir", ShellRoot{"ssh", "h", "u", nullopt, "dir"}, "ssh://u@h/dir"},
      {"ssh://h", ShellRoot{"ssh", "h", nullopt, nullopt, nullopt}, "ssh://h/"},
      {"ssh://h/", ShellRoot{"ssh", "h", nullopt, nullopt, nullopt}, "ssh://h/"},
      {"ssh://h:22", ShellRoot{"ssh", "h", nullopt, "22", nullopt}, "ssh://h:22/"},
      {"ssh://h//abs", ShellRoot{"ssh", "h", nullopt, nullopt, "/abs"}, "ssh://h//abs"},
      {"ssh://a.b_c-d@host-1.example:2222/some dir/x",
       ShellRoot{"ssh", "host-1.example", "a.b_c-d", "2222", "some dir/x"},
       "ssh://a.b_c-d@host-1.example:2222/some dir/x"},
      {"rsh://u@h/dir", ShellRoot{"rsh", "h", "u", nullopt, "dir"}, "rsh://u@h/dir"},
      {"rsh://h", ShellRoot{"rsh", "h", nullopt, nullopt, nullopt}, "rsh://h/"},
      {"socket://h:4040/dir", SocketRoot{"h", "4040", "dir"}, "socket://h:4040/dir"},
      {"socket://h:4040", SocketRoot{"h", "4040", nullopt}, "socket://h:4040/"},
      {"file://h/dir", LocalRoot{"//h/dir"}, "//h/dir"},
      {"//h/dir", LocalRoot{"//h/dir"}, "//h/dir"},
      {"//u@h/dir", LocalRoot{"//h/dir"}, "//h/dir"},
      {"file:///dir", LocalRoot{"dir"}, "dir"},
      {"///dir", LocalRoot{"dir"}, "dir"},
      {"file:////abs", LocalRoot{"/abs"}, "/abs"},
      {"file://", LocalRoot{nullopt}, "."},
      {"file:///", LocalRoot{nullopt}, "."},
      {"file:///ssh:dir", LocalRoot{"ssh:dir"}, "file:///ssh:dir"},
      {"file:///socket:", LocalRoot{"socket:"}, "file:///socket:"},
      // Local paths that would read back as something else are written
      // behind "file:///" too.
      {"file:///abc://x", LocalRoot{"abc://x"}, "file:///abc://x"},
      {"file://///h", LocalRoot{"//h"}, "file://///h"},
      {"file://///h:1/d", LocalRoot{"//h:1/d"}, "file://///h:1/d"},
      {"file://///u@h/d", LocalRoot{"//u@h/d"}, "file://///u@h/d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Clroot::Clroot r = Clroot::parseRoot(c.text);
    EXPECT_EQ(show(r), show(c.root));
    EXPECT_EQ(Clroot::clroot2string(r), c.written);
    // A missing path is written as ".", which parses to the path "." and not to nullopt, so the
    // comparison below would fail.
    if (std::get_if<LocalRoot>(&r) && !std::get<LocalRoot>(r).path) continue;  // "." names the same directory
    EXPECT_EQ(show(Clroot::parseRoot(Clroot::clroot2string(r))), show(r));
  }
  EXPECT_EQ(show(Clroot::parseRoot(".")), show(LocalRoot{"."}));
}

TEST_F(ClrootTest, SshVersionNamesTheShellAndStillWritesTheSshScheme) {
  Prefs::set(Clroot::sshversion(), std::string("2"));
  Clroot::Clroot r = Clroot::parseRoot("ssh://u@h:22/dir");
  EXPECT_EQ(show(r), show(ShellRoot{"ssh2", "h", "u", "22", "dir"}));
  // Writing drops the version, so the text parses to ssh2 again only while the preference still
  // holds 2.
  EXPECT_EQ(Clroot::clroot2string(r), "ssh://u@h:22/dir");
  EXPECT_EQ(show(Clroot::parseRoot(Clroot::clroot2string(r))), show(r));
  // rsh is not affected.
  EXPECT_EQ(show(Clroot::parseRoot("rsh://h/d")), show(ShellRoot{"rsh", "h", nullopt, nullopt, "d"}));
}

TEST_F(ClrootTest, EveryFailureHasItsKindAndText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zintra://h/dir", "InvalidArgument: protocol zintra has been deprecated, use file, ssh, rsh, or socket instead"},
      {"RSH://h/dir", "InvalidArgument: unrecognized protocol RSH"},
      {"http://h/dir", "InvalidArgument: unrecognized protocol http"},
      {"ssh:dir", "Fatal: ill-formed root specification ssh:dir (ssh: must be followed by //)"},
      {"file:/dir", "Fatal: ill-formed root specification file:/dir (file: must be followed by //)"},
      {"rsh:", "Fatal: ill-formed root specification rsh: (rsh: must be followed by //)"},
      {"socket:x", "Fatal: ill-formed root specification socket:x (socket: must be followed by //)"},
      {"//h%x/dir", "Fatal: ill-formed root specification //h%x/dir"},
      {"ssh://h:/dir", "Fatal: ill-formed root specification ssh://h:/dir"},
      {"ssh://u@@h/dir", "Fatal: ill-formed root specification ssh://u@@h/dir"},
      {"ssh://-oProxyCommand=x/dir", "Fatal: ill-formed root specification ssh://-oProxyCommand=x/dir"},
      {"//h:4040/dir", "IllegalValue: //h:4040/dir: ill-formed (cannot use a port number with file)"},
      {"file://u@/dir", "IllegalValue: file://u@/dir: missing host"},
      {"file://:1/dir", "IllegalValue: file://:1/dir: missing host"},
      {"rsh:///dir", "IllegalValue: rsh:///dir: missing host"},
      {"rsh://h:22/dir", "IllegalValue: rsh://h:22/dir: ill-formed (cannot use a port number with rsh)"},
      {"ssh:///dir", "IllegalValue: ssh:///dir: missing host"},
      {"ssh://u@:22/dir", "IllegalValue: ssh://u@:22/dir: missing host"},
      {"socket://h/dir", "IllegalValue: socket://h/dir: ill-formed (must give a port number with socket)"},
      {"socket://u@h:1/dir", "IllegalValue: socket://u@h:1/dir: ill-formed (cannot use a user with socket)"},
      {"socket://u@h/dir", "IllegalValue: socket://u@h/dir: ill-formed (cannot use a user with socket)"},
      {"socket:///dir", "IllegalValue: socket:///dir: ill-formed (must give a port number with socket)"},
      {"socket://:1/dir", "IllegalValue: socket://:1/dir: missing host"},
      {"socket://u@/dir", "IllegalValue: socket://u@/dir: missing host"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(failure(text), expected) << text;
}

TEST_F(ClrootTest, WordsThatWouldBecomeOptionsOrSplitAreRefused) {
  // Each pair holds the text and the refused part as the message names it, so the whole message
  // can be built from the two. A leading '-' is tried in host, user and port, blanks and control
  // characters in ports.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ssh://-oProxyCommand/dir", "host -oProxyCommand"},
      {"ssh://-l@h/dir", "user -l"},
      {"rsh://-x@h/dir", "user -x"},
      {"rsh://-h/dir", "host -h"},
      {"ssh://h:-p/dir", "port -p"},
      {"ssh://h:2 2/dir", "port 2 2"},
      {"ssh://h:22\t/dir", "port 22\t"},
      {"socket://-h:1/dir", "host -h"},
      {"socket://h:-1/dir", "port -1"},
      {"socket://h:1\n/dir", "port 1\n"},
  };
  for (const auto& [text, word] : cases)
    EXPECT_EQ(failure(text), "Fatal: ill-formed root specification " + text + " (the " + word +
                                 " must not start with '-' or hold blanks or control characters)")
        << text;
  // A '-' inside a word is fine, and a share name is only a path.
  EXPECT_EQ(show(Clroot::parseRoot("ssh://my-user@my-host/d")), show(ShellRoot{"ssh", "my-host", "my-user", nullopt, "d"}));
  EXPECT_EQ(show(Clroot::parseRoot("//-h/d")), show(LocalRoot{"//-h/d"}));
}

TEST_F(ClrootTest, APortIsANumberOrAServiceName) {
  for (const std::string text : {"ssh://h:22;$(id)/x", "ssh://h:22`id`", "socket://h:1|x/d", "ssh://u@h:2$2/d",
                                 "socket://h:a:b/d", "ssh://h:a@b/dir"}) {
    std::string port = text.substr(text.find(':', text.find("//")) + 1);
    port = port.substr(0, port.find('/'));
    EXPECT_EQ(failure(text), "Fatal: ill-formed root specification " + text + " (the port " + port +
                                 " may hold only letters, digits, '.', '_' and '-')")
        << text;
  }
  EXPECT_EQ(show(Clroot::parseRoot("socket://h:my_svc-1.x/d")), show(SocketRoot{"h", "my_svc-1.x", "d"}));
}

TEST_F(ClrootTest, WindowsFormsParseTheSameWay) {
  Util::ScopedOsKind win(Util::OsKind::Win32);
  // A single letter before the colon is read as part of a path, not as an unrecognized protocol.
  EXPECT_EQ(show(Clroot::parseRoot("c:/dir")), show(LocalRoot{"c:/dir"}));
  EXPECT_EQ(show(Clroot::parseRoot("C:\\Users\\me")), show(LocalRoot{"C:\\Users\\me"}));
  EXPECT_EQ(show(Clroot::parseRoot("//server/share/dir")), show(LocalRoot{"//server/share/dir"}));
  EXPECT_EQ(Clroot::clroot2string(LocalRoot{"c:/dir"}), "c:/dir");
  EXPECT_EQ(failure("file:c:/dir"), "Fatal: ill-formed root specification file:c:/dir (file: must be followed by //)");
}

TEST_F(ClrootTest, SshVersionTakesOnlyOneOrTwo) {
  for (const std::string v : {"1", "2", ""}) {
    Prefs::set(Clroot::sshversion(), v);
    // The value is appended as it stands, so an empty one names plain ssh and 2 names ssh2.
    EXPECT_EQ(std::get<ShellRoot>(Clroot::parseRoot("ssh://h/d")).shell, "ssh" + v);
  }
  // The whole value has to match: "12" and "2 -oProxyCommand=x" begin with an accepted digit and
  // are refused all the same.
  for (const std::string v : {"3", "2 -oProxyCommand=x", "/../evil", "12"}) {
    Prefs::set(Clroot::sshversion(), v);
    // The value is refused when an ssh root is parsed, not when the preference is set.
    EXPECT_EQ(failure("ssh://h/d"), "Fatal: The preference sshversion must be empty, 1 or 2, not \"" + v + "\"") << v;
    // Only ssh roots use it.
    EXPECT_EQ(std::get<ShellRoot>(Clroot::parseRoot("rsh://h/d")).shell, "rsh");
  }
}

TEST_F(ClrootTest, SshVersionIsAHiddenStringPreference) {
  EXPECT_EQ(Prefs::name(Clroot::sshversion()), std::vector<std::string>{"sshversion"});
  // With nothing set, ssh roots therefore use plain ssh.
  EXPECT_EQ(Prefs::readDefault(Clroot::sshversion()), "");
}

}  // namespace
