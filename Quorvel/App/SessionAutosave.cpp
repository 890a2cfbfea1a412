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
#include "Quorvel/Toolbar/Exporters/FlowExporter.h"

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

std::string quoted(const fs::path& file) {
    return "\"" + file.string() + "\"";
}

std::string countedFlows(std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " flow" : " flows");
}

const char* const wayBack =
    " To bring its flows back when more memory is free, import that file (File > Import...) or open it with Tolvan.";

std::string readRestoreMark(const fs::path& mark) {
    try {
        const auto bytes = CoreTolvan::readWholeFile(mark, 4096);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::system_error&) {
        return {}; // none, or none that says anything
    }
}

void writeRestoreMark(const fs::path& mark, const std::string& text) {
    try {
        CoreTolvan::writeFileAtomically(mark, text, 0600);
    } catch (const std::system_error& error) {
        // The read goes on unguarded, as it would have without the mark.
        CoreTolvan::log("Cannot mark the restore of the saved session as under way: %s", error.what());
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

std::optional<std::string> SessionAutosave::restoreMark(const fs::path& file, Step step) {
    // The version of the file: a save renames a new file into place, so a file written since (by a
    // start of an earlier version, which knows no mark) has another inode and time.
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return std::string(step == Step::whole ? "Tolvan restores this session file\n"
                                           : "Tolvan restores this session file without its flows\n") +
           "device " + std::to_string(status.st_dev) + " inode " + std::to_string(status.st_ino) + " size " +
           std::to_string(status.st_size) + " modified " + std::to_string(status.st_mtim.tv_sec) + "." +
           std::to_string(status.st_mtim.tv_nsec) + "\n";
}

fs::path SessionAutosave::restoreMarkPath() const {
    return fs::path(file_.string() + ".restoring");
}

SessionAutosave::RestoreProblem SessionAutosave::unusable(const std::string& problem) {
    // A file that is there but cannot be used must not be replaced by the next save.
    std::string text = "The file " + quoted(file_) + " " + asSentence(problem);
    try {
        text += "It was moved aside as " + quoted(CoreTolvan::moveAsideUnreadable(file_)) +
                "; Tolvan starts with an empty session.";
    } catch (const std::system_error& error) {
        text += "It could not be moved aside (" + error.code().message() +
                ") and will not be replaced when Tolvan quits; Tolvan starts with an empty session.";
        keepExistingFile_ = text;
    }
    return {false, std::move(text)};
}

SessionAutosave::RestoreProblem SessionAutosave::keptBack(QuorvelCore& core, const std::string& problem,
                                                          bool restRestored) {
    // The caller's headline says what was not restored; this says why and where the file went.
    std::string text = asSentence(problem);
    if (restRestored) text += "The session's rules, saved filters and inspector state were restored. ";
    const std::string empty = restRestored ? "." : "; Tolvan starts with an empty session.";
    try {
        const fs::path aside = CoreTolvan::moveAside(file_, "not restored");
        text += "The file " + quoted(file_) + " was set aside whole as " + quoted(aside) + empty + wayBack;
    } catch (const std::system_error& error) {
        text += "The file " + quoted(file_) + " could not be set aside (" + error.code().message() +
                ") and will not be replaced when Tolvan quits" + empty;
        keepExistingFile_ = text;
        return {restRestored, std::move(text)};
    }
    if (restRestored) {
        // Saved at once: should this run end without its quit, what was restored stays the session.
        try {
            core.flowlessSession().writeToFile(file_);
        } catch (const std::system_error& error) {
            CoreTolvan::log("Cannot save the restored rules and saved filters: %s", error.what());
        }
    }
    return {restRestored, std::move(text)};
}

std::optional<SessionAutosave::RestoreProblem> SessionAutosave::answer(const ReadOutcome& outcome) {
    switch (outcome.kind) {
    case ReadOutcome::Kind::read:
    case ReadOutcome::Kind::missing: return std::nullopt;
    case ReadOutcome::Kind::tooLarge: return unusable("cannot be read: " + outcome.reason);
    case ReadOutcome::Kind::unusable: break;
    }
    return unusable(outcome.reason);
}

std::optional<SessionAutosave::RestoreProblem> SessionAutosave::restoreAtLaunch(QuorvelCore& core,
                                                                                const std::atomic<bool>* stop) {
    // Only one start at a time comes here for a data folder: the others found it held (SingleInstance).
    const fs::path mark = restoreMarkPath();
    notes_.clear();
    // A save that the program did not outlive left its temporary file; the file it was to replace
    // is whole, as it was before that save: what was recorded since then is lost, which the user
    // hears. The mark's own are the program's business alone.
    std::string removedSaves;
    for (const auto& removed : CoreTolvan::removeAbandonedTemporaries(file_)) {
        removedSaves += "Removed " + quoted(removed) + ", left by a save that did not finish. ";
    }
    if (!removedSaves.empty()) {
        notes_.push_back({"The last save of the session did not finish.",
                          removedSaves + "The session is the one saved before it."});
    }
    for (const auto& removed : CoreTolvan::removeAbandonedTemporaries(mark)) {
        CoreTolvan::log("Removed %s, left by a save that did not finish.", removed.c_str());
    }
    const std::optional<std::string> wholeMark = restoreMark(file_, Step::whole);
    if (!wholeMark) {
        std::error_code error;
        if (!fs::exists(file_, error) && !error) {
            removeRestoreMark(mark);
            return std::nullopt;
        }
        // Its reading fails at once, and says why: nothing to mark.
        return answer(readIntoCore(core, stop, Step::whole));
    }
    const std::string restMark = *restoreMark(file_, Step::withoutFlows);
    const std::string found = readRestoreMark(mark);
    if (found == restMark) {
        RestoreProblem problem = keptBack(core,
                                          "The last start of Tolvan ended while it read the file, even without its "
                                          "flows, perhaps for want of memory",
                                          false);
        // Not moved: the mark keeps the next start from reading it.
        if (!keepExistingFile_) removeRestoreMark(mark);
        return problem;
    }

    const bool endedInRestore = found == *wholeMark;
    std::string keptBackWhy = "The last start of Tolvan ended while it restored the flows, perhaps for want of memory";
    if (!endedInRestore) {
        writeRestoreMark(mark, *wholeMark);
        ReadOutcome outcome;
        try {
            outcome = readIntoCore(core, stop, Step::whole);
        } catch (const ReadingStopped&) {
            removeRestoreMark(mark);
            throw;
        }
        if (outcome.kind != ReadOutcome::Kind::tooLarge) {
            removeRestoreMark(mark);
            return answer(outcome);
        }
        keptBackWhy = outcome.reason;
    }

    // The flows stay in the file; the rest is read without them, under a mark of its own, so that
    // a start that ends in this read too is the last to read the file.
    writeRestoreMark(mark, restMark);
    // As the mark was before: a quit, or a file that cannot be set aside, leaves the next start to
    // take the same steps.
    const auto markAsBefore = [&] {
        if (endedInRestore) {
            writeRestoreMark(mark, *wholeMark);
        } else {
            removeRestoreMark(mark);
        }
    };
    ReadOutcome rest;
    try {
        rest = readIntoCore(core, stop, Step::withoutFlows);
    } catch (const ReadingStopped&) {
        markAsBefore();
        throw;
    }
    std::optional<RestoreProblem> problem;
    switch (rest.kind) {
    case ReadOutcome::Kind::read: problem = keptBack(core, keptBackWhy, true); break;
    case ReadOutcome::Kind::tooLarge: problem = keptBack(core, rest.reason, false); break;
    case ReadOutcome::Kind::missing:
    case ReadOutcome::Kind::unusable: problem = answer(rest); break;
    }
    if (keepExistingFile_) {
        markAsBefore();
    } else {
        removeRestoreMark(mark);
    }
    return problem;
}

SessionAutosave::ReadOutcome SessionAutosave::readIntoCore(QuorvelCore& core, const std::atomic<bool>* stop,
                                                           Step step) {
    using Kind = ReadOutcome::Kind;
    // Each flow is made as its record is read, so that no record is held beside its flow.
    const FreedMemoryRelease release;
    TolvanSession session;
    std::vector<std::shared_ptr<Flow>> flows;
    std::size_t failedFlow = 0;
    try {
        const SessionJSONDecoder& decoder = sessionJSONDecoder();
        session = step == Step::whole
                      ? decoder.decodeFileToFlows(file_, TolvanSession::Purpose::restore, flows, failedFlow, stop)
                      : decoder.decodeFileWithoutFlows(file_, TolvanSession::Purpose::restore, stop);
    } catch (const ReadingStopped&) {
        throw; // the caller's: no fault of the file
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return {Kind::missing, {}};
        return {Kind::unusable, "cannot be read: " + error.code().message()};
    } catch (const FileTooLargeError& error) {
        return {Kind::tooLarge, error.what()};
    } catch (const TolvanSession::DecodingError& error) {
        return {Kind::unusable, "cannot be decoded: flows[" + std::to_string(failedFlow) + "]: " + error.what()};
    } catch (const std::exception& error) {
        return {Kind::unusable, "cannot be decoded: " + std::string(error.what())};
    }

    if (const auto left = session.flowsSavedWithoutWebSocketMessages.value_or(0); left > 0) {
        notes_.push_back({"Some WebSocket messages were not saved.",
                          "When Tolvan last quit, memory was short: the session was saved without the WebSocket "
                          "messages of " +
                              countedFlows(left) + "."});
    }
    // Said once: the next save writes what the flows now hold.
    session.flowsSavedWithoutWebSocketMessages.reset();
    core.flowlessSession() = std::move(session);
    core.predicateFilterContainer();
    UserRuleContainer& rules = core.userRuleContainer();
    const auto idMap = core.store().addFlows(flows, Flow::Origin::autosavedSession());
    // The rules reach the proxy queue ahead of the proxy's start, which the caller asks of the
    // same queue later: no early request passes unruled.
    rules.load(idMap);
    return {};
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
    session.flowsSavedWithoutWebSocketMessages.reset();
    if (file_.has_parent_path()) CoreTolvan::makePrivateFolder(file_.parent_path());
    if (!keepFlows) {
        session.writeToFile(file_);
        return;
    }
    // The save cannot refuse: a flow whose record the memory left would not hold is saved without
    // what the record copies, marked as not kept, rather than the program being ended halfway.
    std::int64_t withoutMessages = 0;
    const auto& flows = core.store().flows().values();
    session.writeToFile(file_, &flows, [&](const Flow& flow) {
        if (!FlowExporter::memoryShortfall(flow, TolvanSession::Flow::copiedBytes(flow))) {
            return TolvanSession::Flow::Parts::whole;
        }
        // The encoder reads the count after the last flow.
        session.flowsSavedWithoutWebSocketMessages = ++withoutMessages;
        return TolvanSession::Flow::Parts::withoutWebSocketMessages;
    });
    if (withoutMessages > 0) {
        CoreTolvan::log("The session was saved; for want of memory, the WebSocket messages of %s were not kept.",
                        countedFlows(withoutMessages).c_str());
    }
}

} // namespace Quorvel
