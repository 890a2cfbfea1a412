#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quorvel {

class Flow;
class FlowStore;

// The files the application opens: HAR files (".har") and session files (".tlvs"), told apart
// by their names' endings, exactly as written. The window's Import command and the files named
// on the command line come through here. Main thread.
class FileImport {
public:
    // A name the import does not take.
    class RefusedName : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    struct Failure {
        std::filesystem::path file;
        // Why, as a sentence.
        std::string message;
    };

    // Whether the name ends in ".har" or ".tlvs", exactly as written.
    static bool takesName(const std::filesystem::path& file);

    // The file's flows, in order, without ids in a store: a HAR file's entries, or a session
    // file's flows (its rules, saved filters and inspector state are not used), read as a stream.
    // Throws RefusedName for another name, std::system_error when the file cannot be read,
    // FileTooLargeError when what it holds would not fit in the memory available,
    // DecodingError when it does not decode, and TolvanSession::DecodingError when a saved flow
    // cannot be rebuilt: a file is imported whole or not at all.
    static std::vector<std::shared_ptr<Flow>> flowsFromFile(const std::filesystem::path& file);

    // Imports the files in order, each one's flows added to the store after those already there,
    // with the origin `imported` and the file's absolute path. A file that fails is skipped and
    // reported in the answer; the others are imported all the same.
    static std::vector<Failure> importFiles(FlowStore& store, const std::vector<std::filesystem::path>& files);
};

} // namespace Quorvel
