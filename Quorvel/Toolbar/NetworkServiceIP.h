#pragma once

#include <QString>

#include <string>
#include <vector>

namespace Quorvel {

// One address of this machine as the address list shows it: the name of what owns it (the
// interface, or "Loopback") and the IPv4 address in dotted decimal.
struct NetworkServiceIP {
    QString serviceName;
    QString ip;
    bool operator==(const NetworkServiceIP&) const = default;
};

// One IPv4 address of an interface, as getifaddrs lists it.
struct InterfaceAddress {
    std::string interfaceName;
    std::string ip;
};

// This machine's IPv4 addresses: every interface but the loopback in getifaddrs order, named by
// the interface, then ("Loopback", "lo"). An interface with several addresses is listed once,
// with the last one; interfaces without an IPv4 address are left out. Asks the system afresh
// each time; an empty list when it cannot.
std::vector<NetworkServiceIP> listNetworkServiceIPs();
// The same over a given list of addresses (in getifaddrs order).
std::vector<NetworkServiceIP> listNetworkServiceIPs(const std::vector<InterfaceAddress>& addresses);

} // namespace Quorvel
