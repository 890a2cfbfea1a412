/*
 * Writes the two flags as a JSON object and reads them back under the same key names, so a key
 * must change in both functions together.
 */
#include "Quorvel/Controllers/Sidebar/UserRule/Views/HTTPMessageTypes.h"

namespace Quorvel {

nlohmann::json HTTPMessageTypes::encode() const {
    return {{"includesRequest", includesRequest}, {"includesResponse", includesResponse}};
}

HTTPMessageTypes HTTPMessageTypes::decode(const JSONValueReader& reader) {
    HTTPMessageTypes types;
    types.includesRequest = reader.required("includesRequest").boolean();
    types.includesResponse = reader.required("includesResponse").boolean();
    return types;
}

} // namespace Quorvel
