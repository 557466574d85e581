// Remote: the command registry, streams, connections of hosts and roots.
#include "remote/remote.hpp"

#include <algorithm>

namespace Remote {

using Lwt::Promise;
using Lwt::Unit;

// A name can be registered once: emplace leaves the existing entry alone when the name is taken,
// so a duplicate raises Fatal and the first function stays in force.
void addCommand(const std::string& name, ServerFunction f) {
  if (!commandTable().emplace(name, std::move(f)).second) throw Util::Fatal(name + " already registered!");
}

void addStreamCommand(const std::string& name, StreamFunction f) {
  if (!streamCommandTable().emplace(name, std::move(f)).second) throw Util::Fatal(name + " already registered!");
}

// ---------------------------------------------------------------- hosts and roots

std::vector<std::pair<std::string, Connection>>& hostConnectionTable() {
  // Allocated once and never freed, so the returned reference stays valid even while other static
  // objects are destroyed at exit.
  static auto* t = new std::vector<std::pair<std::string, Connection>>();
  return *t;
}

// Linear search in which the first entry with the name wins. An unknown host raises Fatal, so the
// entry must be in the table before a root is resolved through connectionToRoot.
Connection hostConnection(const std::string& host) {
  for (const auto& [name, c] : hostConnectionTable())
    if (name == host) return c;
  throw Util::Fatal("Remote.hostConnection");
}

// A root that holds no RemoteHost yields one fixed name, so connectionToRoot can resolve it only
// through a table entry under that name.
std::string hostOfRoot(const Common::root& r) {
  if (const auto* h = std::get_if<Common::RemoteHost>(&r.first)) return h->name;
  return "";
}

Connection connectionToRoot(const Common::root& r) { return hostConnection(hostOfRoot(r)); }

namespace {

// Places of the connection set by setServedConnection, or null when none is set, in which case the
// one-argument underCanonisedRoot answers false.
std::shared_ptr<ServedPlaces>& servedNow() {
  static auto* p = new std::shared_ptr<ServedPlaces>();
  return *p;
}

constexpr std::size_t copyPlaceLimit = 4096;

// Compares text only and does not touch the file system. With place "/srv/a", "/srv/a" and
// "/srv/a/b" pass, while "/srv/ab" fails because it lacks the prefix "/srv/a/". The place must not
// be empty, since back() is read.
bool under(const std::string& s, const std::string& place) {
  if (s == place) return true;
  // A root directory already ends with '/'.
  const std::string prefix = place.back() == '/' ? place : place + "/";
  if (!Util::startswith(s, prefix)) return false;
  // Checks each component after the prefix, because ".." could climb out of the place again. For
  // "/srv/a/x/../y" the parts are "x", then "..", which ends in false. A doubled or trailing slash
  // gives an empty part and is refused too.
  for (std::size_t start = prefix.size();;) {
    const std::size_t end = s.find('/', start);
    const std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool underPlaces(const ServedPlaces& places, const Fspath& f) {
  const std::string& s = f.toString();
  for (const std::string& root : places.roots)
    if (under(s, root)) return true;
  for (const std::string& copy : places.copies)
    if (under(s, copy)) return true;
  return false;
}

}  // namespace

// Connection is const here, but served is a pointer, so the root becomes visible to every holder
// of the same places. Repeats are not stored twice.
void noteCanonisedRoot(const Connection& c, const Fspath& f) {
  auto& t = c.served->roots;
  if (std::find(t.begin(), t.end(), f.toString()) == t.end()) t.push_back(f.toString());
}

bool underCanonisedRoot(const Connection& c, const Fspath& f) { return underPlaces(*c.served, f); }

bool underCanonisedRoot(const Fspath& f) {
  const auto& now = servedNow();
  return now && underPlaces(*now, f);
}

// Shares the places instead of copying them, so roots noted later count at once.
void setServedConnection(std::optional<Connection> c) { servedNow() = c ? c->served : nullptr; }

void checkCanonisedRoot(const std::string& command, const Connection& c, const Fspath& f) {
  if (!underCanonisedRoot(c, f))
    throw Util::Transient(command + " refused: " + f.toString() + " lies under no root canonised on this host");
}

// Records each name under workingDir as a place that later checks accept. Names already covered by
// a root or an earlier copy take no slot.
void noteWorkingDir(const Connection& c, const Fspath& workingDir, const std::vector<std::string>& names) {
  ServedPlaces& places = *c.served;
  for (const std::string& n : names) {
    const Fspath place = Fspath::concat(workingDir, Path::fromString(n));
    if (underPlaces(places, place)) continue;
    // Makes room before adding, so the list never exceeds copyPlaceLimit; the oldest place goes
    // first.
    if (places.copies.size() >= copyPlaceLimit) places.copies.pop_front();
    places.copies.push_back(place.toString());
  }
}

// The first path outside the served places raises Transient; an empty list passes.
void checkWorkingDir(const std::string& command, const Connection& c, const Fspath& workingDir,
                     const std::vector<Path>& paths) {
  for (const Path& p : paths) checkCanonisedRoot(command, c, Fspath::concat(workingDir, p));
}

// ---------------------------------------------------------------- streams

Prefs::Pref<bool> stream;

Lwt_util::region streamRegion() {
  static auto* r = new Lwt_util::region(Lwt_util::make_region(1));
  return *r;
}

namespace detail {

Promise<Unit> sendStreamChunk(Connection c, int id, const std::string& name, Message chunk) {
  Util::debug("remote+", [&] { Util::msg("Sending stream chunk (id: %d)\n", id); });
  // Tested before marshaling, so an aborted stream queues no further chunk.
  if (streamAbortedSource == id) return Lwt::fail<Unit>(Util::Transient("Streaming aborted"));
  // apply turns an exception thrown while marshaling into a failed promise.
  return Lwt::apply([&] {
    Message m = headerMarshaling().marshal(CallStream{name}, std::move(chunk));
    // The id must precede the marshaled header, hence the insertion at the front.
    m.insert(m.begin(), encodeInt(id));
    return dumpIdle(std::move(c), std::move(m));
  });
}

}  // namespace detail

// ---------------------------------------------------------------- probe

namespace {

RootCaller<std::string, bool>& commandAvailableCaller() {
  static auto* c = new RootCaller<std::string, bool>();
  return *c;
}

}  // namespace

Promise<bool> commandAvailable(Common::root r, std::string name) {
  return commandAvailableCaller()(std::move(r), std::move(name));
}

// ---------------------------------------------------------------- clean-up

namespace Thread::detail {

// Runs cleanup after a Transient or Fatal failure, then fails with err again. Other exceptions
// pass straight through without cleanup.
Promise<Unit> unwindCleanup(std::exception_ptr err, std::function<Promise<Unit>(std::exception_ptr)> cleanup) {
  // The text is kept for use after the handlers, because C++ forbids co_await inside a catch
  // block.
  std::optional<std::string> text;
  try {
    std::rethrow_exception(err);
  } catch (const Util::Transient& t) {
    text = t.text;
  } catch (const Util::Fatal& f) {
    text = f.text;
  } catch (...) {
  }
  if (!text) std::rethrow_exception(err);
  Util::debug("remote+", [&] { Util::msg("Exception caught by Thread.unwindProtect: %s\n", *text); });
  std::exception_ptr x;
  try {
    Promise<Unit> cleaned = Lwt::apply(cleanup, err);
    co_await cleaned;
  } catch (...) {
    x = std::current_exception();
  }
  if (x) Util::encodeException("Thread.unwindProtect", Util::ErrorKind::Fatal, x);
  std::rethrow_exception(err);
}

}  // namespace Thread::detail

// ---------------------------------------------------------------- start-up

namespace detail {
void initSetup();   // remote_setup.cpp
void initServer();  // remote_server.cpp
}  // namespace detail

void init() {
  static bool done = false;
  if (done) return;
  // Set before the work starts, so a call after a failed start-up does not register the commands
  // again, which would raise Fatal.
  done = true;
  headerMarshaling();
  stream = Prefs::createBool(
      "stream", true, "!use a streaming protocol for transferring file contents",
      "When this preference is set, Zintra will use an experimental streaming protocol for transferring file "
      "contents more efficiently. The default value is \\texttt{true}.");
  // The path half of the argument is ignored, and only commandTable is consulted, so a name
  // registered solely as a stream command gives false.
  commandAvailableCaller() = registerRootCmd<std::string, bool>(
      "commandAvailable", [](std::pair<Fspath, std::string> a) { return Lwt::return_(commandTable().count(a.second) > 0); });
  detail::initSetup();
  detail::initServer();
}

}  // namespace Remote
