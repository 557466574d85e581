// What both back ends share: the parse of a buffer of directory changes,
// built here as the system writes it.
#include "lwt/lwt_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Changes = std::vector<std::pair<std::string, int>>;

// One record per (UTF-16 name, system action); each but the last points
// to the next, at a 4-byte boundary.  Extra bytes follow the last one.
std::string changeBuffer(const Changes& records, std::size_t trailing = 0) {
  std::string out;
  for (std::size_t i = 0; i < records.size(); i++) {
    const std::string& name = records[i].first;
    std::size_t size = (12 + name.size() + 3) / 4 * 4;
    std::uint32_t fields[3] = {i + 1 < records.size() ? static_cast<std::uint32_t>(size) : 0,
                               static_cast<std::uint32_t>(records[i].second),
                               static_cast<std::uint32_t>(name.size())};
    std::string rec(size, '\0');
    std::memcpy(rec.data(), fields, 12);
    std::memcpy(rec.data() + 12, name.data(), name.size());
    out += rec;
  }
  return out + std::string(trailing, '\0');
}

const std::string kName("n\0e\0w\0.\0t\0x\0t\0", 14);  // "new.txt" in UTF-16
const std::string kOther("d\0", 2);

TEST(LwtHelpers, DirectoryChangesParseLastRecordFirst) {
  struct Case {
    const char* what;
    std::string buffer;
    int len;  // -1: the whole buffer
    Changes expected;
  };
  // System actions: 1 added, 2 removed, 3 modified, 4 and 5 a rename.
  const std::string addedThenModified = changeBuffer({{kName, 1}, {kName, 3}});
  const std::string three = changeBuffer({{kOther, 4}, {kName, 5}, {kOther, 2}}, 20);
  const Case cases[] = {
      {"a file added, then modified", addedThenModified, -1, {{kName, 2}, {kName, 0}}},
      {"a rename and a removal, bytes after the last record", three, -1, {{kOther, 1}, {kName, 4}, {kOther, 3}}},
      {"nothing written", "", 0, {}},
      {"a record cut off by the length", addedThenModified, 30, {{kName, 0}}},
  };
  for (const Case& c : cases) {
    const int len = c.len < 0 ? static_cast<int>(c.buffer.size()) : c.len;
    EXPECT_EQ(Lwt_unix_impl::helpers::parse_directory_changes(c.buffer.data(), len), c.expected) << c.what;
  }
}

}  // namespace
