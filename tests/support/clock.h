// Clocks for tests and benchmarks that measure how long or how busy a step was.
#pragma once

// Monotonic wall-clock time in seconds.
double wall_seconds();
// CPU time the whole process used so far, in seconds.
double cpu_seconds();
