#include "Quorvel/App/SessionAutosave.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "CoreTolvan/Util/Log.h"
#include "Quorvel/App/ApplicationStartup.h"
#include "Quorvel/App/QuorvelCore.h"
#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Core/PredicateFilterContainer.h"
#include "Quorvel/Session/JSONStream.h"
#include "Quorvel/Session/SessionJSONCoding.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace Quorvel {

namespace fs = std::filesystem;

namespace {

// A reason as a sentence of the alert, followed by the next.
std::string asSentence(std::string reason) {
    return FlowText::asSentence(std::move(reason)) + " ";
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

std::string readRestoreMark(const fs::path& mark) {
    try {
        const auto bytes = CoreTolvan::readWholeFile(mark, 4096);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::system_error&) {
        return {}; // none, or none that says anything
    }
}

// Not synced: that would wait for whatever else the file system has pending, at every start. A
// mark back after a power cut within seconds sets a good file aside, which loses nothing.
void removeRestoreMark(const fs::path& mark) {
    if (::unlink(mark.c_str()) != 0 && errno != ENOENT) {
        CoreTolvan::log("Cannot remove %s: %s", mark.c_str(), std::strerror(errno));
    }
}

} // namespace

SessionAutosave::SessionAutosave(fs::path file) : file_(std::move(file)) {}

fs::path SessionAutosave::defaultFilePath() {
    return ApplicationStartup::dataFolderPath() / "session.tlvs";
}

std::optional<std::string> SessionAutosave::restoreMark(const fs::path& file) {
    // The version of the file: a save renames a new file into place, so a file written since (by a
    // start of an earlier version, which knows no mark) has another inode and time.
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return "Tolvan restores this session file\ndevice " + std::to_string(status.st_dev) + " inode " +
           std::to_string(status.st_ino) + " size " + std::to_string(status.st_size) + " modified " +
           std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + "\n";
}

fs::path SessionAutosave::restoreMarkPath() const {
    return fs::path(file_.string() + ".restoring");
}

std::string SessionAutosave::unusable(const std::string& problem) {
    // A file that is there but cannot be used must not be replaced by the next save.
    bool moved = false;
    std::string message = "The saved session \"" + file_.string() + "\" " + asSentence(problem) + moveAside(file_, moved);
    if (!moved) keepExistingFile_ = message;
    return message;
}

std::optional<std::string> SessionAutosave::restoreAtLaunch(QuorvelCore& core, const std::atomic<bool>* stop) {
    // Only one start at a time comes here for a data folder: the others found it held (SingleInstance).
    const fs::path mark = restoreMarkPath();
    const std::optional<std::string> markText = restoreMark(file_);
    if (!markText) {
        std::error_code error;
        if (!fs::exists(file_, error) && !error) {
            removeRestoreMark(mark);
            return std::nullopt;
        }
        // Its reading fails at once, and says why: nothing to mark.
        return readIntoCore(core, stop);
    }
    if (readRestoreMark(mark) == *markText) {
        std::string message = unusable("was not restored: the last start of Tolvan ended while it restored this file, "
                                       "perhaps for want of memory");
        // Not moved: the mark keeps the next start from reading it.
        if (!keepExistingFile_) removeRestoreMark(mark);
        return message;
    }
    try {
        CoreTolvan::writeFileAtomically(mark, *markText, 0600);
    } catch (const std::system_error& error) {
        // The restore goes on unguarded, as it would have without the mark.
        CoreTolvan::log("Cannot mark the restore of the saved session as under way: %s", error.what());
    }
    std::optional<std::string> problem;
    try {
        problem = readIntoCore(core, stop);
    } catch (const ReadingStopped&) {
        removeRestoreMark(mark);
        throw;
    }
    removeRestoreMark(mark);
    return problem;
}

std::optional<std::string> SessionAutosave::readIntoCore(QuorvelCore& core, const std::atomic<bool>* stop) {
    // Each flow is made as its record is read, so that no record is held beside its flow.
    const FreedMemoryRelease release;
    TolvanSession session;
    std::vector<std::shared_ptr<Flow>> flows;
    std::size_t failedFlow = 0;
    try {
        session = sessionJSONDecoder().decodeFileToFlows(file_, TolvanSession::Purpose::restore, flows, failedFlow, stop);
    } catch (const ReadingStopped&) {
        throw; // the caller's: no fault of the file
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
