// The pure parts of vyn-discover, one header for each of what they do:
// results.h (the library's result codes turned into messages and exit codes,
// records turned into terminals), views.h (the table and JSON forms of the
// output) and args.h (argument parsing). Nothing here calls the library or the
// system, so all of it is unit-tested without a search.
#pragma once

#include "args.h"
#include "results.h"
#include "views.h"
