#pragma once
// Completion handlers for coroutines started with co_spawn.

#include <exception>
#include <string>

#include "common/log.hpp"

namespace switchboard {

// Logs an exception that escaped the coroutine `task`. Nothing in the server
// throws on purpose, so one that gets this far is a fault worth a line
// rather than a silent end of the coroutine.
inline auto LogEscaped(const char* task) {
  return [task](std::exception_ptr thrown) {
    if (!thrown) return;
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      Log(std::string(task) + ": exception escaped: " + e.what());
    } catch (...) {
      Log(std::string(task) + ": exception escaped");
    }
  };
}

}  // namespace switchboard
