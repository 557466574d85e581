// The scheduler on its Windows back end (helper threads and a timed wait),
// on the real system.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "lwt/lwt_unix.hpp"
#include "lwt/lwt_util.hpp"
#include "system/system.hpp"

namespace {

TEST(WindowsScheduler, PipeReadsAndWritesComplete) {
  auto [ours, theirs] = Lwt_unix::pipe_in();
  auto buf = std::make_shared<std::string>(16, '\0');
  Lwt::Promise<int> reading = Lwt_unix::read(ours, buf, 0, 16);
  EXPECT_TRUE(reading.is_pending());
  System::writeAll(theirs, "hello", 5, "pipe");
  EXPECT_EQ(Lwt_unix::run(reading), 5);
  EXPECT_EQ(buf->substr(0, 5), "hello");
  System::close(theirs);
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(ours, buf, 0, 16)), 0);  // the writer is gone
  Lwt_unix::close(ours);

  auto [childEnd, writer] = Lwt_unix::pipe_out();
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::write(writer, std::string("abc"), 0, 3)), 3);
  char got[3];
  EXPECT_EQ(System::in_channel(childEnd).input(got, 3), 3u);
  EXPECT_EQ(std::string(got, 3), "abc");
  Lwt_unix::close(writer);
}

TEST(WindowsScheduler, SleepsEndAndAWaitSeesTheData) {
  const auto start = std::chrono::steady_clock::now();
  Lwt_unix::run(Lwt_unix::sleep(0.2));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

  auto [ours, theirs] = Lwt_unix::pipe_in();
  auto buf = std::make_shared<std::string>(4, '\0');
  Lwt::Promise<Lwt::Unit> readable = Lwt_unix::wait_read(ours);
  System::writeAll(theirs, "x", 1, "pipe");
  Lwt_unix::run(readable);
  EXPECT_EQ(Lwt_unix::run(Lwt_unix::read(ours, buf, 0, 4)), 1);
  System::close(theirs);
  Lwt_unix::close(ours);
}

}  // namespace
