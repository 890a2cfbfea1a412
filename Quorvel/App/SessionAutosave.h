#pragma once

#include "Quorvel/App/DefaultsKeys.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Quorvel {

class QuorvelCore;

// The session kept across launches: "session.tlvs" in the data folder, restored into the core at
// launch and written at quit. One per core. Main thread.
class SessionAutosave {
public:
    // What quitting does with the flows.
    enum class KeepFlows { keep, discard, ask };

    // What read of the file a restore mark stands for: all of it, or all but its flows.
    enum class Step { whole, withoutFlows };

    // What the launch could not restore, said to the user.
    struct RestoreProblem {
        // Only the flows were kept back: the rules, saved filters and inspector state are restored.
        bool flowsOnly = false;
        // Why, and what became of the file; the headline is the caller's.
        std::string text;
    };

    // What else the launch tells the user: a save that did not finish, WebSocket messages the
    // last save left out.
    struct RestoreNote {
        std::string headline;
        std::string text;
        bool operator==(const RestoreNote&) const = default;
    };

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
    // The temporary files of saves the program did not outlive are removed first; the notes say so.
    //
    // A file that cannot be read or decoded is moved aside as "session (unreadable DATE).tlvs"
    // and the launch goes on empty. A file whose flows do not fit in the memory available, or
    // whose last restore never ended, is read again without its flows (in memory for the rest
    // alone): its rules, saved filters and inspector state are restored and written at once as
    // the new session file, and the file is set aside whole as "session (not restored
    // DATE).tlvs", to be imported when more memory is free. The answer says what happened. A file
    // that can be neither used nor moved is left as it is, and the save at quit will not replace it.
    //
    // While it reads, a mark beside the file (restoreMarkPath) says which read is under way,
    // written to disk before the file is read and removed when the read ends: a start that finds
    // the mark still naming this very file knows the last one ended inside that read (the
    // kernel's out-of-memory killer, a crash, a kill) and goes the next step rather than end the
    // same way: after a whole read, the read without flows; after that one, the file is set aside
    // unread.
    //
    // `stop`: when it is set (a request to quit), the reading stops within a megabyte and
    // ReadingStopped is thrown, nothing restored, the file and its mark left as they were.
    std::optional<RestoreProblem> restoreAtLaunch(QuorvelCore& core, const std::atomic<bool>* stop = nullptr);
    // What the last restoreAtLaunch had to tell besides its answer, in order.
    const std::vector<RestoreNote>& restoreNotes() const { return notes_; }

    // "session.tlvs.restoring" beside the file.
    std::filesystem::path restoreMarkPath() const;
    // What the mark holds while `file`, as it is now, is read so; any other text (another file,
    // the same name written anew, another format) is a mark left by no read of it. None when the
    // file cannot be looked at.
    static std::optional<std::string> restoreMark(const std::filesystem::path& file, Step step = Step::whole);

    // Whether the flows are kept at quit: never without flows; else the setting, inverted when
    // the Option key is held and it is not `ask` (an absent value counts as `ask`). `ask` means
    // the user is asked; with no one to ask (a signal, no window yet) keep them, as for `always`,
    // so that quitting never loses captured traffic.
    static KeepFlows keepFlowsDecision(bool hasFlows, std::optional<AutosaveSession> setting, bool optionHeld);

    // The quit: the proxy stops (status stopped, unfinished flows cancelled), the core's observers
    // write their state into its flowless session, and that session is written, with the store's
    // flows in id order when `keepFlows`. Writing needs memory for a piece of a body, not for a
    // body; a flow whose WebSocket messages the memory left would not hold (a record copies
    // them) is saved without them, counted as not kept; the log says how many, and so does the
    // file, for the next launch to tell. Throws
    // std::system_error when the file cannot be written, and std::runtime_error when the launch
    // left an unreadable file in place; the previous file is then left whole.
    void saveAtQuit(QuorvelCore& core, bool keepFlows);

private:
    // How one read of the file ended; `reason` says why it failed, to follow the file's name.
    struct ReadOutcome {
        enum class Kind { read, missing, tooLarge, unusable } kind = Kind::read;
        std::string reason;
    };
    ReadOutcome readIntoCore(QuorvelCore& core, const std::atomic<bool>* stop, Step step);
    // The answer for a read that did not end in a kept-back file.
    std::optional<RestoreProblem> answer(const ReadOutcome& outcome);
    // The file cannot be used: moved aside as unreadable.
    RestoreProblem unusable(const std::string& problem);
    // The file is whole but its flows were not restored: set aside as not restored. `restRestored`:
    // its rules, saved filters and inspector state were.
    RestoreProblem keptBack(QuorvelCore& core, const std::string& problem, bool restRestored);

    std::filesystem::path file_;
    std::vector<RestoreNote> notes_;
    // Why the file found at launch must not be replaced, when it could be neither read nor moved.
    std::optional<std::string> keepExistingFile_;
};

} // namespace Quorvel
