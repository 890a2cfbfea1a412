#pragma once

#include <string_view>

namespace CoreTolvan {

// "localhost" and the names under it ("app.localhost"), in any case, with or without the final
// dot of a fully qualified name: the loopback addresses, whatever the system resolver knows of
// them (RFC 6761). Every road upstream takes them so.
bool isLocalhostName(std::string_view name);

} // namespace CoreTolvan
