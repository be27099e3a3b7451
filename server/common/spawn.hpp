#pragma once
// Completion handlers for coroutines started with co_spawn.

#include <exception>
#include <string>

#include "common/log.hpp"

namespace switchboard {

// What an escaped exception says, for a log line.
inline std::string ExceptionText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Logs an exception that escaped the coroutine `task`. Nothing in the server
// throws on purpose, so one that gets this far is a fault worth a line
// rather than a silent end of the coroutine.
inline auto LogEscaped(const char* task) {
  return [task](std::exception_ptr thrown) {
    if (thrown) Log(std::string(task) + ": exception escaped: " + ExceptionText(thrown));
  };
}

}  // namespace switchboard
