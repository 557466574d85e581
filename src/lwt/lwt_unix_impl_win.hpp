// What the Windows back end of Lwt_unix_impl offers beyond the common
// interface: the names of its pipes, for its tests.  Windows only.
#pragma once

#include <string>

namespace Lwt_unix_impl {

// "\\.\Pipe\ZintraAnonPipe.<process id>.<counter>", both in eight
// lower-case hexadecimal digits.
std::string pipe_name(unsigned long pid, unsigned long counter);
// The counter the next pipe will take (the first pipe of a process takes
// 0, each pipe made the next one).
unsigned long next_pipe_counter();

}  // namespace Lwt_unix_impl
