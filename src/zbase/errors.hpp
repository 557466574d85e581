// Run-time failures below Util.Fatal and Util.Transient.
//
// The operating-system interface, lookups and channels raise these; modules
// turn them into Util::Fatal or Util::Transient with a context phrase
// (Util::convertUnixErrorsToFatal and friends) so that only those two leave a
// module for expected failures.  Only Fatal and Transient cross the wire.
#pragma once

#include <exception>
#include <string>

// A failed system call: the error number, the call's own name ("stat",
// "rename", "open") and its argument as the caller gave it.
struct OsError : std::exception {
  int code;
  std::string call;
  std::string arg;
  OsError(int code, std::string call, std::string arg);
  const char* what() const noexcept override { return text_.c_str(); }
  // The system's message for the code.
  std::string message() const;
  // Whether the code is one the system has a name for; an unnamed code is
  // shown with its number by Util::encodeException.
  bool named() const;

 private:
  std::string text_;
};

// A failure of channel opening, chdir, getcwd or file_exists, as a text.
struct SysError : std::exception {
  std::string text;
  explicit SysError(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

// A lookup found nothing.
struct NotFound : std::exception {
  const char* what() const noexcept override { return "Not_found"; }
};

// A bad argument; the text names the operation ("Bytearray.sub").
struct InvalidArgument : std::exception {
  std::string text;
  explicit InvalidArgument(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};

struct EndOfFile : std::exception {
  const char* what() const noexcept override { return "End_of_file"; }
};

// A non-blocking channel would block.
struct BlockedIo : std::exception {
  const char* what() const noexcept override { return "Sys_blocked_io"; }
};

// A failed list operation ("hd", "tl", "nth").
struct Failure : std::exception {
  std::string text;
  explicit Failure(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
};
