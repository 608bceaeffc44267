// The library's default authorized USB pairs, as built in (the same table
// the library compiles), so that vyn-testbed can say at start which of its
// USB terminals a host's search will not list unless the host authorizes it.
#pragma once

#include <string>
#include <vector>

#include "testbed_config.h"

namespace vyn::testbed {

// vendor and product as four hex digits each, in either case
bool isDefaultPair(const std::string &vendor, const std::string &product);

// One line per USB terminal whose pair is not a default one:
// "04ab:0c1d is not authorized by default: ..."
std::vector<std::string> notAuthorizedByDefault(const Config &config);

}  // namespace vyn::testbed
