// Work cut into parts that run at once, one thread each: the one way the engine (and whatever
// else wants it) starts threads of its own. Includes no other header of the engine.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace quav {

// Runs work(0) .. work(parts - 1) at once, part 0 on the calling thread and every other on a
// thread of its own made for it, and returns once all have ended; true when every part ran.
//
// The failure policy: a thread that cannot be made (the system refuses it, std::system_error, or
// there is no memory for it, std::bad_alloc, also when `starting(k)`, called before thread k is
// made, throws it) is no error, but the work is then not done this way. No more threads are
// made, `refused(first)` is called with the first part
// that has no thread, part 0 and the parts without a thread are not run, the parts
// already running are waited for, and the call returns false: the caller does the work another
// way (on one thread, as a rule). `refused` tells the parts already running that their work will
// not be used, so that they end soon.
//
// `work` must not throw: an exception that leaves a thread ends the process, so each part keeps
// what it raises for the caller. `starting` and `refused` run on the calling thread.
template <typename Work, typename Starting, typename Refused>
bool RunParts(std::size_t parts, Work&& work, Starting&& starting, Refused&& refused) {
  std::vector<std::thread> threads;
  bool started = true;
  std::size_t k = 1;
  try {
    threads.reserve(parts > 0 ? parts - 1 : 0);
    for (; k < parts; ++k) {
      starting(k);
      threads.emplace_back([&work, k] { work(k); });
    }
  } catch (const std::system_error&) {
    started = false;
  } catch (const std::bad_alloc&) {
    started = false;
  }
  if (started) {
    if (parts > 0) work(0);
  } else {
    refused(k);
  }
  for (std::thread& t : threads) t.join();
  return started;
}

// The same with nothing to check before a thread is made and nothing to tell when one is refused.
template <typename Work>
bool RunParts(std::size_t parts, Work&& work) {
  return RunParts(
      parts, work, [](std::size_t) {}, [](std::size_t) {});
}

}  // namespace quav
