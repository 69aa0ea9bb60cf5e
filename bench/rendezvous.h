// Where the threads of one benchmark run wait for each other: every thread of a run passes the
// same count, and a run starts only when the threads of the one before have returned.
#ifndef VESSA_BENCH_RENDEZVOUS_H
#define VESSA_BENCH_RENDEZVOUS_H

#include <condition_variable>
#include <mutex>

struct rendezvous {
  std::mutex mutex;
  std::condition_variable all_here;
  int arrived = 0;
  unsigned long round = 0;

  void wait(int count) {
    std::unique_lock<std::mutex> hold(mutex);
    const unsigned long mine = round;
    if (++arrived == count) {
      arrived = 0;
      round++;
      all_here.notify_all();
    } else {
      all_here.wait(hold, [&] { return round != mine; });
    }
  }
};

#endif  // VESSA_BENCH_RENDEZVOUS_H
