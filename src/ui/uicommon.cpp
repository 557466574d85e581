/*
 * Supplies small pieces that both interfaces need around a run: the usage texts, the message for
 * an exception, the choice of interface and the hand-over from update detection to reconciliation.
 * These functions do not call one another, apart from usageHelpText, which builds on usageText.
 * The usage texts are built at the first call and kept, so the references returned stay valid
 * while the process runs. The other functions keep no state between calls.
 */
#include "ui/uicommon.hpp"

#include "lwt/lwt_unix.hpp"
#include "system/system.hpp"
#include "support/zutil.hpp"
#include "zbase/errors.hpp"
#include "zbase/prefs.hpp"
#include "zbase/util.hpp"

namespace Uicommon {

const std::string& usageText() {
  static const std::string s = std::string("Usage: ") + Zutil::programName + " [options]\n" + "    or " +
                               Zutil::programName + " root1 root2 [options]\n" + "    or " + Zutil::programName +
                               " profilename [options]\n";
  return s;
}

const std::string& usageHelpText() {
  static const std::string s = [] {
    const std::string q = "\"";
    auto hint = [&](const std::string& lead, const std::string& option) {
      return lead + q + Zutil::programName + option + q + ".\n";
    };
    return usageText() + "\n" + hint("For a list of options, type ", " -help") +
           hint("For a tutorial on basic usage, type ", " -doc tutorial") +
           hint("For other documentation, type ", " -doc topics");
  }();
  return s;
}

namespace {
// Backtraces of exceptions are not recorded in this build; the texts that
// would end with one end with their line end.
const std::string backtrace;
}  // namespace

// Rethrows e to find its type, so e must hold an exception: rethrowing a null exception_ptr is
// undefined behaviour.
std::string exn2string(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const UserInterrupt&) {
    return "Terminated!";
  } catch (const Util::Fatal& f) {
    return "Fatal error: " + f.text;
  } catch (const Util::Transient& t) {
    return "Error: " + t.text;
  } catch (const OsError& u) {
    std::string on = u.arg.empty() ? "" : " on \"" + u.arg + "\"";
    std::string code = u.named() ? "" : " (code " + std::to_string(u.code) + ")";
    return "Uncaught unix error: " + u.call + " failed" + on + ": " + u.message() + code + "\n" + backtrace;
  } catch (const InvalidArgument& i) {
    return "Invalid argument: " + i.text + "\n" + backtrace;
  } catch (...) {
    return "Uncaught exception " + Util::printException(std::current_exception()) + "\n" + backtrace;
  }
}

uiKind interfaceToRun(uiKind chosen) {
  if (chosen == uiKind::Text || Util::osKind() == Util::OsKind::Win32) return chosen;
  try {
    return System::getenv("DISPLAY").empty() ? uiKind::Text : uiKind::Graphic;
  } catch (const NotFound&) {
    // An unset DISPLAY arrives here as an exception, an empty one is caught by the test above;
    // both mean text.
    return uiKind::Text;
  }
}

Recon::reconcileResult reconcileFound(std::vector<std::pair<Update::FoundUpdate, Update::FoundUpdate>> found) {
  std::vector<std::pair<Recon::FoundUpdate, Recon::FoundUpdate>> pairs;
  pairs.reserve(found.size());
  // Moves the fields out of its argument, which is possible because found was taken by value and
  // belongs to this function.
  auto one = [](Update::FoundUpdate& f) {
    return Recon::FoundUpdate{std::move(f.path), std::move(f.update), std::move(f.ancestors)};
  };
  for (auto& [a, b] : found) pairs.emplace_back(one(a), one(b));
  found.clear();
  return Recon::reconcileAll(pairs, true);
}

}  // namespace Uicommon
