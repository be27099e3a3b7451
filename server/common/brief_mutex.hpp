#pragma once
// A mutex for sections a few hundred nanoseconds long that a few threads
// take at once: glibc's adaptive mutex, which spins a little before it
// sleeps, since a sleep and its wake-up cost two system calls and a switch,
// far more than the section waited for. Never held across a suspension point.

#include <pthread.h>

#include <system_error>

namespace switchboard {

class BriefMutex {
 public:
  BriefMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    const int failed = pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    if (failed) throw std::system_error(failed, std::generic_category(), "pthread_mutex_init");
  }
  ~BriefMutex() { pthread_mutex_destroy(&mutex_); }
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace switchboard
