// Test fixture: code and programs run as a user who is not root, so that
// the permission checks the tests depend on take place.  Run as root (as
// CI runs), they take the user "nobody" with the group "nogroup" and no
// supplementary groups; run as anybody else, that user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/program_run.hpp"

namespace TestSupport {

// Whether this process is root, so that the helpers below switch users.
bool runningAsRoot();
uid_t unprivilegedUid();
gid_t unprivilegedGid();

// Makes dir and everything below it the unprivileged user's, and lets that
// user reach dir through its parents up to the temporary directory top
// (which gets the search bit for others).  Nothing to do when not root.
void giveToUnprivileged(const std::string& top, const std::string& dir);

// Runs f in a child process as the unprivileged user; f's result (empty
// for success, else what went wrong) comes back.  "child: ..." when the
// child could not switch or died.
std::string runUnprivileged(const std::function<std::string()>& f);

// runProgram as the unprivileged user: through "setpriv --reuid=nobody
// --regid=nogroup --clear-groups" when root, directly otherwise.
ProgramResult runProgramUnprivileged(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env = {}, int seconds = 30);

}  // namespace TestSupport
