#include "Quorvel/Session/TolvanSession.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "Quorvel/Session/SessionJSONCoding.h"

namespace Quorvel {

TolvanSession TolvanSession::initFromFile(const std::filesystem::path& file) {
    return sessionJSONDecoder().decode(CoreTolvan::readWholeFile(file));
}

} // namespace Quorvel
