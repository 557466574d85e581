// The kinds of file the synchronizer tells apart.  Kept on its own so that
// modules below Fileinfo (Osx) can take a kind without including Fileinfo.
#pragma once

namespace Fileinfo {

enum class typ { ABSENT, FILE, DIRECTORY, SYMLINK };

}  // namespace Fileinfo
