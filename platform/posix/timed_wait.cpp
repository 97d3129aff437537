// The bounded wait of the POSIX locks: a blocking lock call made on a
// short-lived helper thread while the caller waits for it, at most until a
// deadline. The file lock and the writers' queue both wait through it.
//
// A busy lock is waited for in a blocking call (flock(), a range lock with
// F_OFD_SETLKW), so the kernel wakes the waiter the moment the holder lets
// go: a sleeping poll would let a process that releases and at once asks
// again keep the lock for itself, starving the others. Those calls have no
// time-out, so the call runs on a helper thread while the caller waits on a
// condition variable for at most the rest of its bound (lock_timeout(), 60
// seconds, or less within a CallBound). A caller that gives up leaves the
// descriptor to the helper, which undoes what the call got and closes the
// descriptor once the call returns. The caller sleeps throughout; nothing
// spins. A helper may thus outlive the call (by up to the other holder's
// hold), so the shared library is linked with -z nodelete: a dlclose()
// meanwhile never unmaps the code it runs.
//
// A fork while a helper waits: the wait goes on in the parent only; the
// child has neither the helper nor the waiting thread (only the forking
// thread lives on in a child).
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/posix/posix_internal.h"
#include "platform/posix/syscalls.h"

namespace qor::env {
namespace {

// What the caller and the helper share.
struct Pending {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  bool abandoned = false;
  int error = 0;
};

}  // namespace

Err wait_on_helper(File& fd, BlockingCall call, std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Pending> pending;
  const int raw = fd_of(fd);
  try {
    pending = std::make_shared<Pending>();
    std::thread([pending, raw, call = std::move(call)] {
      int r = call.take(raw);
      int e = r == 0 ? 0 : errno;
      std::unique_lock<std::mutex> hold(pending->m);
      if (pending->abandoned) {
        hold.unlock();
        if (r == 0) call.undo(raw);
        (void)sys::close(raw);
        return;
      }
      pending->finished = true;
      pending->error = e;
      // Woken after the unlock, the caller does not wait again for the
      // mutex on its way out.
      hold.unlock();
      pending->cv.notify_one();
    }).detach();
  } catch (const std::exception&) {
    return Err::io;  // no thread (or no memory) to wait with
  }
  std::unique_lock<std::mutex> hold(pending->m);
  if (!pending->cv.wait_until(hold, deadline, [&] { return pending->finished; })) {
    pending->abandoned = true;
    (void)fd.release();  // the helper closes it
    return Err::timeout;
  }
  return pending->error == 0 ? Err::ok : err_from_errno(pending->error);
}

}  // namespace qor::env
