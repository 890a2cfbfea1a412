#include "Quorvel/Session/TolvanSession.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "Quorvel/Session/SessionJSONCoding.h"

namespace Quorvel {

TolvanSession TolvanSession::initFromFile(const std::filesystem::path& file, Purpose purpose) {
    return sessionJSONDecoder().decodeFile(file, purpose);
}

void TolvanSession::writeToFile(const std::filesystem::path& file,
                                const std::vector<std::shared_ptr<Quorvel::Flow>>* liveFlows,
                                const FlowParts& beforeFlow, CoreTolvan::FileMode mode) const {
    CoreTolvan::AtomicFileWriter writer(file, mode);
    CoreTolvan::BufferedFileOutput buffered(writer);
    const SessionJSONEncoder::Output out = [&](std::string_view piece) { buffered(piece); };
    if (liveFlows) {
        const SessionJSONEncoder::FlowSource source = [&](const std::function<void(const Flow&)>& write) {
            for (const auto& flow : *liveFlows) {
                write(Flow::initFromFlow(*flow, beforeFlow ? beforeFlow(*flow) : Flow::Parts::whole));
            }
        };
        sessionJSONEncoder().encode(*this, &source, out);
    } else {
        sessionJSONEncoder().encode(*this, nullptr, out);
    }
    buffered.flush();
    writer.commit();
}

} // namespace Quorvel
