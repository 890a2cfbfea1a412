/*
 * Turns the system's chain of interface addresses into the rows of the address list. The overload
 * without arguments reads the chain and keeps the IPv4 entries; the other one does the ordering
 * and merging on plain values, without asking the system.
 */
#include "Quorvel/Toolbar/NetworkServiceIP.h"

#include <QString>

#include <algorithm>
#include <map>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace Quorvel {

namespace {

constexpr const char* loopbackInterface = "lo";

// Decoding replaces malformed bytes with a substitute character, so text that was not valid UTF-8
// comes back from the round trip with different bytes.
bool isValidUtf8(const std::string& text) {
    const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    return decoded.toUtf8() == QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

std::vector<NetworkServiceIP> listNetworkServiceIPs(const std::vector<InterfaceAddress>& addresses) {
    // The services: each interface once, in the order the system lists them, the loopback last.
    std::vector<std::pair<std::string, std::string>> services;
    for (const auto& address : addresses) {
        if (address.interfaceName == loopbackInterface) continue;
        const bool listed = std::any_of(services.begin(), services.end(), [&](const auto& service) {
            return service.second == address.interfaceName;
        });
        if (!listed) services.emplace_back(address.interfaceName, address.interfaceName);
    }
    // Appended even when the input has no loopback entry; the lookup below then finds no address
    // and drops it.
    services.emplace_back("Loopback", loopbackInterface);

    // The last address of each interface wins.
    std::map<std::string, std::string> table;
    // Given (en0, A), (lo, B), (en0, C), the table ends with C for en0, and the result is (en0,
    // C), (Loopback, B).
    for (const auto& address : addresses) table[address.interfaceName] = address.ip;

    std::vector<NetworkServiceIP> list;
    for (const auto& [name, interfaceName] : services) {
        auto found = table.find(interfaceName);
        if (found == table.end()) continue;
        list.push_back({QString::fromStdString(name), QString::fromStdString(found->second)});
        table.erase(found);
    }
    for (const auto& [interfaceName, ip] : table) {
        list.push_back({QString::fromStdString(interfaceName), QString::fromStdString(ip)});
    }
    return list;
}

std::vector<NetworkServiceIP> listNetworkServiceIPs() {
    ifaddrs* first = nullptr;
    if (::getifaddrs(&first) != 0) return {};
    // Frees the whole chain on every way out, so names and addresses are copied into strings
    // before the function returns.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(first, ::freeifaddrs);
    std::vector<InterfaceAddress> addresses;
    for (ifaddrs* entry = first; entry; entry = entry->ifa_next) {
        // An entry may come without an address, so the pointer is tested before its family is
        // read, and the family before the cast to `sockaddr_in`.
        if (!entry->ifa_name || !entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        const std::string name(entry->ifa_name);
        if (!isValidUtf8(name)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
        addresses.push_back({name, text});
    }
    return listNetworkServiceIPs(addresses);
}

} // namespace Quorvel
