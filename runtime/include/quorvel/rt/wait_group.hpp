#pragma once
// A count of work still running, with a blocking wait for it to reach zero: a thread
// outside the runtime hands work to its tasks and waits for the last one to finish.

#include <condition_variable>
#include <mutex>

namespace quorvel::rt {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // One more piece of work; call before handing it over, so a wait cannot slip between.
  void add();
  // One piece of work finished; from any thread, once per add.
  void done();
  // Blocks the calling thread until every added piece is done (at once when none is
  // running), work added while it waits included. Never call it on a runtime thread: the
  // work it waits for may need that thread.
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace quorvel::rt
