// Clroot: the roots a user writes, as parsed values and back as text.
//
// A root is a local directory or a URI naming a remote shell or a socket
// server and a directory there:
//   dir  c:/dir  //host/share  file:///dir
//   ssh://[user@]host[:port][/path]  rsh://[user@]host[/path]
//   socket://host:port[/path]
// Parsing touches no file and no network.  A path is kept as written, without
// the one '/' that separates it from the host part; a port is kept as text.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "zbase/prefs.hpp"

namespace Clroot {

struct LocalRoot {
  std::optional<std::string> path;  // absent: the current directory
  bool operator==(const LocalRoot&) const = default;
};

struct ShellRoot {
  std::string shell;  // "ssh" + sshversion, or "rsh"
  std::string host;
  std::optional<std::string> user;
  std::optional<std::string> port;
  std::optional<std::string> path;
  bool operator==(const ShellRoot&) const = default;
};

struct SocketRoot {
  std::string host;
  std::string port;
  std::optional<std::string> path;
  bool operator==(const SocketRoot&) const = default;
};

using Clroot = std::variant<LocalRoot, ShellRoot, SocketRoot>;

// Suffix of the ssh command ("1", "2" or empty).
const Prefs::Pref<std::string>& sshversion();

// Raises InvalidArgument for an unknown or retired scheme, Util::Fatal for
// a text outside the grammar (and for a user, host or port that starts with
// '-' or holds whitespace or control bytes: they become command arguments),
// Prefs::IllegalValue "<s>: <message>" for parts the scheme does not allow.
Clroot parseRoot(const std::string& s);

// The text form; parseRoot gives back an equal root for every root it can
// produce (a LocalRoot without path is written "." and reads back as ".").
std::string clroot2string(const Clroot& r);

// Module start-up: registers sshversion.
void init();

}  // namespace Clroot
