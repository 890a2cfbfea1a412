#include "Quorvel/Toolbar/Exporters/TolvanSessionExporter.h"

#include "Quorvel/Session/TolvanSession.h"

namespace Quorvel {

void TolvanSessionExporter::write(const std::filesystem::path& destination, const FlowsProvider& flows) const {
    const auto exported = flows();
    TolvanSession session;
    session.writeToFile(destination, &exported);
}

} // namespace Quorvel
