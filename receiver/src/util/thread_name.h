// Names the calling thread for top, ps -L and /proc/PID/task/TID/comm (at most 15 bytes are
// kept), so that an administrator or a measurement can tell the receiver's threads apart:
// net-N (network), commit-N, index, checkpoint, log, location, store-size, status, probe, alerts.
// The main thread keeps the program's name.
#pragma once

#include <pthread.h>

#include <string>

namespace receiver {

inline void nameThisThread(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace receiver
