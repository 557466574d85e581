#include "support/server_commands.hpp"

#include "system/system.hpp"
#include "zbase/trace.hpp"

namespace TestSupport {

const ServerCommands& serverCommands() {
  static const ServerCommands* c = [] {
    auto* s = new ServerCommands();
    s->say = Remote::registerServerCmd<std::string, std::monostate>("testSay", [](Remote::Connection, std::string t) {
      Util::warn(t);
      Trace::message(t);
      Trace::status(t);
      return Lwt::return_(std::monostate{});
    });
    s->cwd = Remote::registerServerCmd<std::monostate, std::string>(
        "testCwd", [](Remote::Connection, std::monostate) { return Lwt::return_(System::getcwd()); });
    s->killAfterThisClient = Remote::registerServerCmd<std::monostate, std::monostate>(
        "testKillserver", [](Remote::Connection, std::monostate) {
          Prefs::set(Remote::killserver, true);
          return Lwt::return_(std::monostate{});
        });
    s->flowControl = Remote::registerServerCmd<std::monostate, bool>(
        "testFlowControl",
        [](Remote::Connection c, std::monostate) { return Lwt::return_(c.outputQueue->flowControl); });
    s->archive = Remote::registerServerCmd<std::pair<Fspath, std::optional<Update::archive>>, Update::archive>(
        "testArchive", [](Remote::Connection, std::pair<Fspath, std::optional<Update::archive>> a) {
          const std::string name = Update::thisRootsGlobalName(a.first);
          if (a.second) Update::setArchiveLocal(name, *a.second);
          auto it = Update::archives().find(name);
          return Lwt::return_(it == Update::archives().end() ? Update::archive(Update::NoArchive{}) : it->second);
        });
    return s;
  }();
  return *c;
}

}  // namespace TestSupport
