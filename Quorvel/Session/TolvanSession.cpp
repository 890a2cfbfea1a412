#include "Quorvel/Session/TolvanSession.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "Quorvel/Session/SessionJSONCoding.h"

namespace Quorvel {

TolvanSession TolvanSession::initFromFile(const std::filesystem::path& file, Purpose purpose) {
    return sessionJSONDecoder().decodeFile(file, purpose);
}

void TolvanSession::writeToFile(const std::filesystem::path& file,
                                const std::vector<std::shared_ptr<Quorvel::Flow>>* liveFlows) const {
    CoreTolvan::AtomicFileWriter writer(file, 0600);
    // The encoder hands over small pieces; the file gets them in large writes.
    std::string buffer;
    constexpr std::size_t bufferSize = 256 * 1024;
    buffer.reserve(bufferSize);
    const SessionJSONEncoder::Output out = [&](std::string_view piece) {
        if (buffer.size() + piece.size() > bufferSize) {
            writer.write(buffer);
            buffer.clear();
        }
        if (piece.size() >= bufferSize) {
            writer.write(piece);
        } else {
            buffer.append(piece);
        }
    };
    if (liveFlows) {
        const SessionJSONEncoder::FlowSource source = [&](const std::function<void(const Flow&)>& write) {
            for (const auto& flow : *liveFlows) write(Flow::initFromFlow(*flow));
        };
        sessionJSONEncoder().encode(*this, &source, out);
    } else {
        sessionJSONEncoder().encode(*this, nullptr, out);
    }
    writer.write(buffer);
    writer.commit();
}

} // namespace Quorvel
