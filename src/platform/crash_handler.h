#pragma once
// The crash record: when a thread of this process faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) or
// aborts, one record goes to standard error before the signal's default action ends the process:
// the program, the signal, the thread and its stack.
//
// A thread that overflows its stack has no stack left to run a handler on, so the handler runs on
// an alternate signal stack of the thread's own. Every thread that runs this program's code calls
// `prepare_thread_for_crashes` as it starts; threads without one still get the handler, on their
// own stack, which is enough for every fault but an overflow.

namespace vantorelle::platform {

// Installs the handler for the whole process and prepares the calling thread (call it once,
// early in main, before other threads start). `program` names the process in the record; the
// text is kept, not copied. The first `backtrace()` of a process may allocate (it loads the
// unwinder), which a handler must not do, so it is made here once.
void install_crash_handler(const char* program);

// Gives the calling thread an alternate signal stack for the handler, freed when the thread ends.
// Cheap and idempotent: a thread may call it at the start of every task it runs.
void prepare_thread_for_crashes();

}  // namespace vantorelle::platform
