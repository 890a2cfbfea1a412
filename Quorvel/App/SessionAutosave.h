#pragma once

#include "Quorvel/App/DefaultsKeys.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace Quorvel {

class QuorvelCore;

// The session kept across launches: "session.tlvs" in the data folder, restored into the core at
// launch and written at quit. One per core. Main thread.
class SessionAutosave {
public:
    // What quitting does with the flows.
    enum class KeepFlows { keep, discard, ask };

    explicit SessionAutosave(std::filesystem::path file);
    // "session.tlvs" in the data folder.
    static std::filesystem::path defaultFilePath();
    const std::filesystem::path& file() const { return file_; }

    // The launch, after the core is made and before its proxy starts or a window shows its
    // containers: reads and decodes the file and rebuilds its flows (scripting contents compile
    // here, on the main thread), makes the result the core's flowless session, makes the
    // saved-filter and rule containers from it, adds the flows with the origin
    // `autosavedSession` and new ids, and loads the rules with the map from saved to new ids, so
    // the saved rules are in force before the first connection. No file: nothing to do.
    //
    // A file that cannot be read or decoded is moved aside as "session (unreadable DATE).tlvs"
    // and the launch goes on empty; the answer is the text to show the user. A file that can
    // neither be read nor moved is left as it is, and the save at quit will not replace it.
    //
    // While it restores, a mark beside the file (restoreMarkPath) says so, written to disk before
    // the file is read and removed when the restore ends: a start that finds the mark still
    // naming this very file knows the last one ended inside its restore (the kernel's
    // out-of-memory killer, a crash, a kill) and moves the file aside as unreadable rather than
    // end the same way.
    //
    // `stop`: when it is set (a request to quit), the reading stops within a megabyte and
    // ReadingStopped is thrown, nothing restored and the file left as it is.
    std::optional<std::string> restoreAtLaunch(QuorvelCore& core, const std::atomic<bool>* stop = nullptr);

    // "session.tlvs.restoring" beside the file.
    std::filesystem::path restoreMarkPath() const;
    // What the mark holds while `file`, as it is now, is restored; any other text (another file,
    // the same name written anew, another format) is a mark left by no restore of it. None when
    // the file cannot be looked at.
    static std::optional<std::string> restoreMark(const std::filesystem::path& file);

    // Whether the flows are kept at quit: never without flows; else the setting, inverted when
    // the Option key is held and it is not `ask` (an absent value counts as `ask`). `ask` means
    // the user is asked; with no one to ask (a signal, no window yet) keep them, as for `always`,
    // so that quitting never loses captured traffic.
    static KeepFlows keepFlowsDecision(bool hasFlows, std::optional<AutosaveSession> setting, bool optionHeld);

    // The quit: the proxy stops (status stopped, unfinished flows cancelled), the core's observers
    // write their state into its flowless session, and that session is written, with the store's
    // flows in id order when `keepFlows`. Throws std::system_error when the file cannot be
    // written, and std::runtime_error when the launch left an unreadable file in place; the
    // previous file is then left whole.
    void saveAtQuit(QuorvelCore& core, bool keepFlows);

private:
    std::optional<std::string> readIntoCore(QuorvelCore& core, const std::atomic<bool>* stop);
    // The text to show for a file that is there but cannot be used.
    std::string unusable(const std::string& problem);

    std::filesystem::path file_;
    // Why the file found at launch must not be replaced, when it could be neither read nor moved.
    std::optional<std::string> keepExistingFile_;
};

} // namespace Quorvel
