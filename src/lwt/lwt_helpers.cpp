/*
 * Tracks the calls that helper threads make on a descriptor so that closing it never overlaps one,
 * and decodes buffers of directory changes. One lock orders start, finish and close: a request is
 * either cancelled before it starts or counted in busy_ until it ends. closed_ lets just one
 * caller be told to close the descriptor.
 */
#include "lwt/lwt_helpers.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Lwt_unix_impl {

namespace helpers {

namespace {

std::mutex& hookLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::function<void()>& hook() {
  static auto* h = new std::function<void()>;
  return *h;
}

}  // namespace

void Calls::add(Request* r) { outstanding_.push_back(r); }

bool Calls::start(Request& r) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (r.cancelled) return false;
    r.started = true;
    busy_++;
  }
  std::function<void()> h;
  {
    std::lock_guard<std::mutex> g(hookLock());
    h = hook();
  }
  // Runs on a copy with neither lock held, so the hook may block or install another hook without
  // deadlock.
  if (h) h();
  return true;
}

bool Calls::finish() {
  std::lock_guard<std::mutex> g(lock_);
  busy_--;
  // If close comes during two calls, the first finish leaves busy_ at 1 and returns false; the
  // second reaches 0 and returns true.
  if (!closing_ || busy_ > 0 || closed_) return false;
  closed_ = true;
  return true;
}

bool Calls::delivered(Request* r) {
  auto it = std::find(outstanding_.begin(), outstanding_.end(), r);
  if (it != outstanding_.end()) outstanding_.erase(it);
  std::lock_guard<std::mutex> g(lock_);
  return !r->cancelled;
}

bool Calls::close(const std::function<void(Request&)>& fail) {
  std::vector<Request*> failed;
  bool now;
  {
    std::lock_guard<std::mutex> g(lock_);
    closing_ = true;
    for (Request* r : outstanding_)
      if (!r->started && !r->cancelled) {
        r->cancelled = true;
        failed.push_back(r);
      }
    now = busy_ == 0 && !closed_;
    if (now) closed_ = true;
  }
  // Called after the lock is released, so fail can call back into this object; the mutex is not
  // recursive.
  for (Request* r : failed) fail(*r);
  return now;
}

void setCallHook(std::function<void()> h) {
  std::lock_guard<std::mutex> g(hookLock());
  hook() = std::move(h);
}

std::vector<std::pair<std::string, int>> parse_directory_changes(const char* buf, int len) {
  std::vector<std::pair<std::string, int>> out;
  auto word = [buf](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, buf + at, 4);
    return v;
  };
  std::size_t at = 0;
  const std::size_t size = len < 0 ? 0 : static_cast<std::size_t>(len);
  while (at + 12 <= size) {
    const std::uint32_t next = word(at), action = word(at + 4), nameLen = word(at + 8);
    // The loop condition keeps this subtraction from wrapping. With 20 bytes and at 0, a name
    // length of 10 exceeds the 8 left and ends the parse.
    if (nameLen > size - at - 12) break;
    out.emplace_back(std::string(buf + at + 12, nameLen), static_cast<int>(action) - 1);
    if (next == 0) break;
    at += next;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace helpers

const char* actionName(int action) {
  switch (action) {
    case ReadHelper: return "read";
    case WriteHelper: return "write";
    case ReadOwn: return "read(overlapped)";
    case WriteOwn: return "write(overlapped)";
    case DirectoryChanges: return "ReadDirectoryChangesW";
    case Posted: return "job";
  }
  return "?";
}

void setHelperCallHook(std::function<void()> hook) { helpers::setCallHook(std::move(hook)); }

}  // namespace Lwt_unix_impl
