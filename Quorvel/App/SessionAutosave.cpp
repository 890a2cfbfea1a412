#include "Quorvel/App/SessionAutosave.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "CoreTolvan/Util/Log.h"
#include "Quorvel/App/ApplicationStartup.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/PredicateFilterContainer.h"
#include "Quorvel/Session/JSONStream.h"
#include "Quorvel/Session/SessionJSONCoding.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace Quorvel {

namespace fs = std::filesystem;

namespace {

// A reason as a sentence of the alert: error texts that already end in a full stop keep it alone.
std::string asSentence(std::string reason) {
    reason += reason.ends_with('.') ? " " : ". ";
    return reason;
}

// Moves the file out of the way of the next save. Answers the sentence that says where it went,
// or, when it cannot be moved, why it stays.
std::string moveAside(const fs::path& file, bool& moved) {
    try {
        const fs::path aside = CoreTolvan::moveAsideUnreadable(file);
        moved = true;
        return "It was moved aside as \"" + aside.filename().string() + "\"; Tolvan starts with an empty session.";
    } catch (const std::system_error& error) {
        moved = false;
        return "It could not be moved aside (" + error.code().message() +
               ") and will not be replaced when Tolvan quits; Tolvan starts with an empty session.";
    }
}

} // namespace

SessionAutosave::SessionAutosave(fs::path file) : file_(std::move(file)) {}

fs::path SessionAutosave::defaultFilePath() {
    return ApplicationStartup::dataFolderPath() / "session.tlvs";
}

std::optional<std::string> SessionAutosave::restoreAtLaunch(QuorvelCore& core) {
    // A file that is there but cannot be used must not be replaced by the next save.
    auto unusable = [&](const std::string& problem) {
        bool moved = false;
        std::string message = "The saved session \"" + file_.string() + "\" " + asSentence(problem) + moveAside(file_, moved);
        if (!moved) keepExistingFile_ = message;
        return message;
    };

    // Each flow is made as its record is read, so that no record is held beside its flow.
    const FreedMemoryRelease release;
    TolvanSession session;
    std::vector<std::shared_ptr<Flow>> flows;
    std::size_t failedFlow = 0;
    try {
        session = sessionJSONDecoder().decodeFileToFlows(file_, TolvanSession::Purpose::restore, flows, failedFlow);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        return unusable("cannot be read: " + error.code().message());
    } catch (const FileTooLargeError& error) {
        return unusable("cannot be read: " + std::string(error.what()));
    } catch (const TolvanSession::DecodingError& error) {
        return unusable("cannot be decoded: flows[" + std::to_string(failedFlow) + "]: " + error.what());
    } catch (const std::exception& error) {
        return unusable("cannot be decoded: " + std::string(error.what()));
    }

    core.flowlessSession() = std::move(session);
    core.predicateFilterContainer();
    UserRuleContainer& rules = core.userRuleContainer();
    const auto idMap = core.store().addFlows(flows, Flow::Origin::autosavedSession());
    // The rules reach the proxy queue ahead of the proxy's start, which the caller asks of the
    // same queue later: no early request passes unruled.
    rules.load(idMap);
    return std::nullopt;
}

SessionAutosave::KeepFlows SessionAutosave::keepFlowsDecision(bool hasFlows, std::optional<AutosaveSession> setting,
                                                              bool optionHeld) {
    if (!hasFlows) return KeepFlows::discard;
    switch (setting.value_or(AutosaveSession::ask)) {
    case AutosaveSession::ask: return KeepFlows::ask;
    case AutosaveSession::never: return optionHeld ? KeepFlows::keep : KeepFlows::discard;
    case AutosaveSession::always: return optionHeld ? KeepFlows::discard : KeepFlows::keep;
    }
    return KeepFlows::ask;
}

void SessionAutosave::saveAtQuit(QuorvelCore& core, bool keepFlows) {
    core.stopProxy();
    core.notifyObserversSessionNeedUpdate();

    if (keepExistingFile_) throw std::runtime_error("The session was not saved. " + *keepExistingFile_);
    TolvanSession session = core.flowlessSession();
    session.flows.reset();
    if (file_.has_parent_path()) CoreTolvan::makePrivateFolder(file_.parent_path());
    if (keepFlows) {
        const auto& flows = core.store().flows().values();
        session.writeToFile(file_, &flows);
    } else {
        session.writeToFile(file_);
    }
}

} // namespace Quorvel
