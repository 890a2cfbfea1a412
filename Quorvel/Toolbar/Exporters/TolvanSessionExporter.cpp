#include "Quorvel/Toolbar/Exporters/TolvanSessionExporter.h"

#include "Quorvel/Session/JSONStream.h"
#include "Quorvel/Session/TolvanSession.h"

namespace Quorvel {

void TolvanSessionExporter::write(const std::filesystem::path& destination, const FlowsProvider& flows) const {
    const auto exported = flows();
    TolvanSession session;
    // What the records took goes back to the system however the export ends.
    const FreedMemoryRelease release;
    // A record holds its bodies' bytes once more, and Base64 at 4/3 while it is written.
    session.writeToFile(destination, &exported, [](const Flow& flow) { checkMemoryForFlow(flow, 2.5); });
}

} // namespace Quorvel
