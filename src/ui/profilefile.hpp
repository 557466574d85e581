// Profilefile: the one way a profile is written.
//
// A profile is never truncated in place: its new text goes to a 0600
// temporary file in the profile's own directory (named with the prefix
// ".zintra.", which the profile scans skip), is flushed to the disk, and is
// then moved into place, so a write that fails half way (a full disk, a
// read-only directory) leaves the old profile as it was.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Profilefile {

enum class Mode {
  Replace,    // the new text replaces the profile (rename)
  CreateNew,  // the profile must not exist yet: OsError EEXIST "link" when it does
              // (on a file system without hard links it is created in place,
              // exclusively, and removed again when the write fails)
};

// Writes contents as file.  Raises OsError (or SysError) on failure; the
// temporary file is then gone and file is untouched.
void write(const std::string& file, const std::string& contents, Mode mode);

// header, then one "name = value" line for each entry, each ended by a line
// break.  A name or value holding CR or LF would add lines of its own to the
// profile: Util::Transient naming the preference.
std::string format(const std::string& header, const std::vector<std::pair<std::string, std::string>>& entries);

// Tests: called with the temporary file's path once its text is written and
// before it is flushed and moved; a throw there is a failed write.
std::function<void(const std::string&)>& writeHookForTests();
// Tests: an errno that the link of a new profile fails with (0: none).
int& linkFailureForTests();

}  // namespace Profilefile
