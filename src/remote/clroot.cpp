#include "remote/clroot.hpp"

#include <fmt/format.h>

#include <cctype>
#include <memory>

#include "zbase/errors.hpp"
#include "zbase/util.hpp"

namespace Clroot {

namespace {

std::unique_ptr<Prefs::Pref<std::string>>& sshversionCell() {
  static std::unique_ptr<Prefs::Pref<std::string>> p;
  return p;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isWordChar(char c) {
  return isLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// The length of the run of letters at the start of s.
std::size_t letters(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && isLetter(s[i])) i++;
  return i;
}

std::size_t wordChars(const std::string& s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size() && isWordChar(s[i])) i++;
  return i - from;
}

[[noreturn]] void illegal(const std::string& s, const std::string& message) {
  throw Prefs::IllegalValue(s + ": " + message);
}

// User, host and port end up as arguments of a remote shell command: a
// leading '-' would read as an option, a blank or control byte would split
// or corrupt the word.
void checkWord(const std::string& s, const char* what, const std::optional<std::string>& w) {
  if (!w) return;
  bool bad = !w->empty() && (*w)[0] == '-';
  for (unsigned char c : *w)
    if (c <= ' ' || c == 0x7f) bad = true;
  if (bad)
    throw Util::Fatal(fmt::format(
        "ill-formed root specification {} (the {} {} must not start with '-' or hold blanks or control characters)", s,
        what, *w));
}

// A port reaches the remote shell's command line (ssh -p) or the resolver:
// nothing but a number or a service name may stand there.
void checkPort(const std::string& s, const std::optional<std::string>& port) {
  checkWord(s, "port", port);
  if (!port) return;
  for (char c : *port)
    if (!isWordChar(c))
      throw Util::Fatal(fmt::format(
          "ill-formed root specification {} (the port {} may hold only letters, digits, '.', '_' and '-')", s,
          *port));
}

bool hasReservedPrefix(const std::string& p) {
  for (const char* pre : {"file:", "ssh:", "rsh:", "socket:"})
    if (p.rfind(pre, 0) == 0) return true;
  return false;
}

}  // namespace

const Prefs::Pref<std::string>& sshversion() {
  auto& p = sshversionCell();
  if (!p) throw Util::Fatal("Clroot.sshversion used before Clroot.init");
  return *p;
}

void init() {
  auto& p = sshversionCell();
  if (p) return;
  p = std::make_unique<Prefs::Pref<std::string>>(Prefs::createString(
      "sshversion", "", "*optional version suffix for ssh command [1 or 2]",
      "This preference can be used to control which version of ssh should be used to connect to the server.  Legal "
      "values are 1 and 2, which will cause zintra to try to use \\verb|ssh1| or\\verb|ssh2| instead of just "
      "\\verb|ssh| to invoke ssh.  The default value is empty, which will make zintra use whatever version of ssh is "
      "installed as the default `ssh' command."));
}

Clroot parseRoot(const std::string& s) {
  // 1. The scheme.
  std::string scheme;
  std::string rest;
  std::size_t n = letters(s);
  if (n > 0 && s.compare(n, 3, "://") == 0) {
    scheme = s.substr(0, n);
    rest = s.substr(n + 3);
    if (scheme == "zintra")
      throw InvalidArgument("protocol zintra has been deprecated, use file, ssh, rsh, or socket instead");
    if (scheme != "file" && scheme != "ssh" && scheme != "rsh" && scheme != "socket")
      throw InvalidArgument("unrecognized protocol " + scheme);
  } else if (s.rfind("//", 0) == 0) {
    scheme = "file";
    rest = s.substr(2);
  } else {
    if (n > 0 && n < s.size() && s[n] == ':') {
      std::string prefix = s.substr(0, n + 1);
      if (prefix == "file:" || prefix == "ssh:" || prefix == "rsh:" || prefix == "socket:")
        throw Util::Fatal(fmt::format("ill-formed root specification {} ({} must be followed by //)", s, prefix));
    }
    return LocalRoot{s};
  }

  // 2. [user@][host][:port], each part optional.
  std::optional<std::string> user, host, port;
  std::size_t i = 0;
  std::size_t u = wordChars(rest, 0);
  if (u > 0 && u < rest.size() && rest[u] == '@') {
    user = rest.substr(0, u);
    i = u + 1;
  }
  std::size_t h = wordChars(rest, i);
  if (h > 0) {
    host = rest.substr(i, h);
    i += h;
  }
  if (i < rest.size() && rest[i] == ':') {
    std::size_t j = i + 1;
    while (j < rest.size() && rest[j] != '/') j++;
    if (j > i + 1) {
      port = rest.substr(i + 1, j - i - 1);
      i = j;
    }
  }

  // 3. Nothing, "/", or '/' and the path.
  std::optional<std::string> path;
  if (i == rest.size() || rest.compare(i, std::string::npos, "/") == 0) {
  } else if (rest[i] == '/') {
    path = rest.substr(i + 1);
  } else {
    throw Util::Fatal(fmt::format("ill-formed root specification {}", s));
  }

  // 4. The root by scheme.
  if (scheme == "file") {
    if (host) {
      if (port) illegal(s, "ill-formed (cannot use a port number with file)");
      return LocalRoot{"//" + *host + "/" + path.value_or("")};
    }
    if (user || port) illegal(s, "missing host");
    return LocalRoot{path};
  }
  if (scheme == "rsh") {
    if (!host) illegal(s, "missing host");
    if (port) illegal(s, "ill-formed (cannot use a port number with rsh)");
    checkWord(s, "user", user);
    checkWord(s, "host", host);
    return ShellRoot{"rsh", *host, user, std::nullopt, path};
  }
  if (scheme == "ssh") {
    if (!host) illegal(s, "missing host");
    checkWord(s, "user", user);
    checkWord(s, "host", host);
    checkPort(s, port);
    // The version becomes part of the program's name.
    const std::string& v = Prefs::read(sshversion());
    if (!v.empty() && v != "1" && v != "2")
      throw Util::Fatal(fmt::format("The preference sshversion must be empty, 1 or 2, not \"{}\"", Util::escaped(v)));
    return ShellRoot{"ssh" + v, *host, user, port, path};
  }
  // socket
  if (!host) illegal(s, (user || port) ? "missing host" : "ill-formed (must give a port number with socket)");
  if (user) illegal(s, "ill-formed (cannot use a user with socket)");
  if (!port) illegal(s, "ill-formed (must give a port number with socket)");
  checkWord(s, "host", host);
  checkPort(s, port);
  return SocketRoot{*host, *port, path};
}

namespace {

// Whether the text p, read as a root, would name the local path p.
bool readsBackAsLocal(const std::string& p) {
  try {
    Clroot r = parseRoot(p);
    auto* l = std::get_if<LocalRoot>(&r);
    return l && l->path == p;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string clroot2string(const Clroot& r) {
  if (auto* l = std::get_if<LocalRoot>(&r)) {
    if (!l->path) return ".";
    const std::string& p = *l->path;
    // "file:///" + p always reads back as p; it is needed where p looks
    // like a scheme or like a share that parsing would rewrite.
    if (hasReservedPrefix(p) || !readsBackAsLocal(p)) return "file:///" + p;
    return p;
  }
  if (auto* sh = std::get_if<ShellRoot>(&r)) {
    // The shell "ssh1"/"ssh2" comes from sshversion; the scheme is "ssh".
    std::string scheme = sh->shell.rfind("ssh", 0) == 0 ? "ssh" : sh->shell;
    return scheme + "://" + (sh->user ? *sh->user + "@" : "") + sh->host + (sh->port ? ":" + *sh->port : "") + "/" +
           sh->path.value_or("");
  }
  const auto& so = std::get<SocketRoot>(r);
  return "socket://" + so.host + ":" + so.port + "/" + so.path.value_or("");
}

}  // namespace Clroot
