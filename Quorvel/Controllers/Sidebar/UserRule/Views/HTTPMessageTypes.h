#pragma once

#include "Quorvel/Session/JSONCoding.h"

#include <nlohmann/json.hpp>

namespace Quorvel {

// Whether a rule that can change either side of an exchange acts on requests, on responses, on
// both or on neither. Kept inside rule contents as {"includesRequest", "includesResponse"}, both
// keys always written and both required.
struct HTTPMessageTypes {
    bool includesRequest = false;
    bool includesResponse = false;

    nlohmann::json encode() const;
    static HTTPMessageTypes decode(const JSONValueReader& reader);

    bool operator==(const HTTPMessageTypes&) const = default;
};

} // namespace Quorvel
