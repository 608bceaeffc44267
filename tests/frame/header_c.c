/* The public headers seen by a C89 or a C99 host: this unit is built once for
   each dialect, with -pedantic-errors, and hands the test what that dialect
   makes of the header's inline function and version macros. The build names
   the two functions (VYN_C_RESULT_TEXT, VYN_C_VERSION) after its dialect. */
#include "TlvTree.h"
#include "VynUtilities.h"

const char *VYN_C_RESULT_TEXT(int code);
int VYN_C_VERSION(void);

const char *VYN_C_RESULT_TEXT(int code) { return vynResultText(code); }

int VYN_C_VERSION(void) { return VYNUTILITIES_VERSION; }
