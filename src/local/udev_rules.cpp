// Port aliases from udev rules.
#include "frame/log.h"

std::map<std::string, std::string> portSymb;
