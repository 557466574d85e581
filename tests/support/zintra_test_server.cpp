// The server side started as the driver starts it, for the connection
// tests:  zintra_test_server -server
//         zintra_test_server -socket PORT [-host HOST] [-killserver]
//                            [-swaponwrite DIR TARGET]
// -swaponwrite: at the first write below DIR, DIR is moved to DIR.real and
// a link to TARGET put in its place (a replica changed under the server).
// Exit status 0 once served, 3 on a fatal error, 2 for a bad command line.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fs/fs.hpp"

#include "fs/os.hpp"
#include "init_modules.hpp"
#include "remote/remote.hpp"
#include "support/server_commands.hpp"
#include "zbase/util.hpp"

int main(int argc, char** argv) {
  initModules();
  TestSupport::serverCommands();
  Util::supplyFileInZintraDirFn([](const std::string& name) { return Os::fileInZintraDir(name); });
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 1 && args[0] == "-server") {
      Remote::beAServer();
      Util::exit(0);
    }
    if (args.size() >= 2 && args[0] == "-socket") {
      std::optional<std::string> host;
      for (std::size_t i = 2; i < args.size(); i++) {
        if (args[i] == "-host" && i + 1 < args.size())
          host = args[++i];
        else if (args[i] == "-killserver")
          Prefs::set(Remote::killserver, true);
        else if (args[i] == "-swaponwrite" && i + 2 < args.size()) {
          std::string dir = args[i + 1], target = args[i + 2];
          i += 2;
          auto done = std::make_shared<bool>(false);
          Fs::setWriteHookForTests([dir, target, done](const std::string& path) {
            if (*done || path.rfind(dir + "/", 0) != 0) return;
            *done = true;
            if (std::rename(dir.c_str(), (dir + ".real").c_str()) != 0 || ::symlink(target.c_str(), dir.c_str()) != 0)
              Util::msg("swaponwrite failed\n");
          });
        }
        else
          Util::exit(2);
      }
      Remote::waitOnPort(host, args[1]);
      Util::exit(0);
    }
  } catch (const Util::Fatal& e) {
    Util::msg("Fatal error: %s\n", e.text);
    Util::exit(3);
  }
  Util::msg("usage: zintra_test_server -server | -socket PORT [-host HOST] [-killserver] [-swaponwrite DIR TARGET]\n");
  Util::exit(2);
}
