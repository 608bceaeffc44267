// Every fuzz target carries the library's load hook, which truncates the
// default log under /tmp, and some reach code that talks to the network: like
// the tests, a target refuses to start outside the sandbox.
#include "testkit/sandbox_guard.h"

__attribute__((constructor(101))) static void guardBeforeAnything() { vyn::test::requireSandbox(); }
