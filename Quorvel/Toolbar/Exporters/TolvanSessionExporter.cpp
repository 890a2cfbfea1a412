#include "Quorvel/Toolbar/Exporters/TolvanSessionExporter.h"

#include "Quorvel/Session/JSONStream.h"
#include "Quorvel/Session/TolvanSession.h"

namespace Quorvel {

void TolvanSessionExporter::write(const std::filesystem::path& destination, const FlowsProvider& flows) const {
    const auto exported = flows();
    TolvanSession session;
    // What the records took goes back to the system however the export ends.
    const FreedMemoryRelease release;
    // A record shares its flow's bodies, which go into the file a piece of Base64 at a time; it
    // copies its WebSocket messages.
    session.writeToFile(
        destination, &exported,
        [](const Flow& flow) {
            checkMemoryForFlow(flow, TolvanSession::Flow::copiedBytes(flow));
            return TolvanSession::Flow::Parts::whole;
        },
        CoreTolvan::FileMode::usersFile());
}

} // namespace Quorvel
