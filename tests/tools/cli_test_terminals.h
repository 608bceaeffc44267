// Terminals as the searches report them, for the tool's tests.
#pragma once

#include <string>
#include <utility>

#include "cli.h"

namespace vyn::test {

// Builds Terminal values by hand so that the view and watch tests can compare against known
// fields. Both helpers set only what belongs to their kind of transport and leave the rest, useSsl
// included, at Terminal's own defaults.
inline cli::Terminal ipTerm(std::string name, std::string addr, bool act = false) {
    cli::Terminal t;
    t.transport = cli::Transport::Ip;
    t.name = std::move(name);
    t.address = std::move(addr);
    t.mac = "02:00:5e:00:00:0a";
    t.activated = act;
    return t;
}

inline cli::Terminal serialTerm(cli::Transport tr, std::string name, std::string port,
                                std::string alias = "", bool act = false) {
    cli::Terminal t;
    t.transport = tr;
    t.name = std::move(name);
    t.address = std::move(port);
    t.alias = std::move(alias);
    t.activated = act;
    return t;
}

}  // namespace vyn::test
