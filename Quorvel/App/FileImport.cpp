/*
 * Turns HAR and session files into flows and adds them to the store. The ending of the name picks
 * the reader, and a file's flows are collected in full before the store sees them, so a file that
 * fails halfway adds nothing. Each file has a try block of its own, which turns an exception into
 * a reported failure and lets the loop go on.
 */
#include "Quorvel/App/FileImport.h"

#include "Quorvel/Core/Flow.h"
#include "Quorvel/Core/FlowStore.h"
#include "Quorvel/Core/FlowText.h"
#include "Quorvel/Session/HTTPArchive.h"
#include "Quorvel/Session/JSONStream.h"
#include "Quorvel/Session/SessionJSONCoding.h"

namespace Quorvel {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view harEnding = ".har";
constexpr std::string_view sessionEnding = ".tlvs";
} // namespace

bool FileImport::takesName(const fs::path& file) {
    const std::string name = file.string();
    return name.ends_with(harEnding) || name.ends_with(sessionEnding);
}

std::vector<std::shared_ptr<Flow>> FileImport::flowsFromFile(const fs::path& file) {
    const std::string name = file.string();
    const FreedMemoryRelease release;
    std::vector<std::shared_ptr<Flow>> flows;
    if (name.ends_with(harEnding)) {
        flows = HTTPArchive::flowsFromFile(file);
    } else if (name.ends_with(sessionEnding)) {
        std::size_t failedFlow = 0;
        sessionJSONDecoder().decodeFileToFlows(file, TolvanSession::Purpose::flowsOnly, flows, failedFlow);
    } else {
        throw RefusedName("Not a HAR file (.har) or a session file (.tlvs)");
    }
    return flows;
}

std::vector<FileImport::Failure> FileImport::importFiles(FlowStore& store, const std::vector<fs::path>& files) {
    std::vector<Failure> failures;
    for (const auto& file : files) {
        std::error_code ignored;
        // This overload reports failure with an empty path instead of throwing, and the next line
        // then falls back to the name as given. Normalizing works on the text alone:
        // "/a/b/../c.har" becomes "/a/c.har".
        fs::path absolute = fs::absolute(file, ignored).lexically_normal();
        if (absolute.empty()) absolute = file;
        try {
            auto flows = flowsFromFile(file);
            store.addFlows(flows, Flow::Origin::imported(absolute.string()));
        } catch (const std::exception& error) {
            failures.push_back({file, FlowText::asSentence(error.what())});
        }
    }
    return failures;
}

} // namespace Quorvel
