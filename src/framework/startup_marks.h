#pragma once
// Wall-clock marks of the start-up stages, logged as one line once the first page has loaded:
//
//   start-up: manifest +2 ms, display +61 ms, web context +70 ms, ... (main at 1765898400123 ms)
//
// It tells where a slow start went, in the field as in bench/startup, which reads the line.
// Main thread only. The first mark of a stage counts; marks after the line is logged are dropped.

#include <string_view>

namespace vantorelle::framework::startup {

// The process's start: the base of the offsets.
void mark_main();
void mark(std::string_view stage);
// Logs the line once; later calls do nothing.
void log_marks();

}  // namespace vantorelle::framework::startup
