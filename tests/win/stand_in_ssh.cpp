// A stand-in for ssh in the remote-shell tests: given the arguments ssh
// gets ([-l user] [-p port] host -e none command words...), runs the
// command words with our standard descriptors and exits with its code.
#include <optional>
#include <string>
#include <vector>

#include "system/system.hpp"

int main() {
  System::init();
  std::vector<std::string> args = System::argv();
  std::size_t i = 1;
  while (i + 1 < args.size() && (args[i] == "-l" || args[i] == "-p")) i += 2;
  i++;  // the host
  if (i + 1 < args.size() && args[i] == "-e") i += 2;
  std::vector<std::string> command;
  for (; i < args.size(); i++) {
    // The remote command arrives as words of one text.
    const std::string& w = args[i];
    std::size_t at = 0;
    while (at < w.size()) {
      std::size_t sp = w.find(' ', at);
      if (sp == std::string::npos) sp = w.size();
      if (sp > at) command.push_back(w.substr(at, sp - at));
      at = sp + 1;
    }
  }
  if (command.empty()) return 2;
  const System::pid_type pid = System::create_process(command[0], command, 0, 1, 2);
  std::optional<System::process_status> st = System::waitpid(pid);
  return st ? st->code : 1;
}
