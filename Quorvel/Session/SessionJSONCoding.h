#pragma once

#include "Quorvel/Session/JSONCoding.h"
#include "Quorvel/Session/JSONStream.h"
#include "Quorvel/Session/TolvanSession.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel {

// The one writer of session documents (sessionJSONEncoder): compact JSON, optional fields left
// out when absent, dates as seconds since 2001-01-01 UTC, bytes as standard Base64, "version"
// always "1.0". Ill-formed UTF-8 in texts (header values come from the wire) is written as
// U+FFFD rather than failing the document.
class SessionJSONEncoder {
public:
    using Output = std::function<void(std::string_view)>;
    // Hands the flow records to `write` one at a time, in order.
    using FlowSource = std::function<void(const std::function<void(const TolvanSession::Flow&)>& write)>;

    std::string encode(const TolvanSession& session) const;
    // The document in pieces, the records of `flows` (when given) as its "flows" in place of the
    // session's own: only one record is held encoded at a time, whatever the number of flows.
    void encode(const TolvanSession& session, const FlowSource* flows, const Output& out) const;

    // With `pieces`, long bodies and messages are stand-ins of them (see dumpJSONDocument), and the
    // record must outlive the dump.
    nlohmann::json encodeFlow(const TolvanSession::Flow& flow, JSONPieceStrings* pieces = nullptr) const;
    nlohmann::json encodeRule(const TolvanSession::Rule& rule) const;

    // Seconds since 2001-01-01 00:00:00 UTC.
    static double referenceDateSeconds(FlowDate date);
};

// The one reader of session documents (sessionJSONDecoder), all or nothing: the first value that
// does not fit fails the whole document with a DecodingError carrying its kind and key path.
// Null reads as absent, unknown keys are skipped, "version" is never read.
class SessionJSONDecoder {
public:
    using Purpose = TolvanSession::Purpose;

    TolvanSession decode(std::span<const std::uint8_t> bytes, Purpose purpose = Purpose::flowsOnly) const;
    TolvanSession decode(std::string_view text, Purpose purpose = Purpose::flowsOnly) const;
    // The file read as a stream: its text is never held whole, and each body is decoded from its
    // record alone. Throws std::system_error when the file cannot be read and FileTooLargeError
    // when the machine lacks the memory to hold what it holds.
    TolvanSession decodeFile(const std::filesystem::path& file, Purpose purpose = Purpose::flowsOnly) const;
    // The same, with each flow record made a live flow (Flow::initFromSessionFlow) as soon as it
    // is read and let go: `flows` gets them in order, sharing the records' bodies, and the session
    // answered has no flows. Fails as decodeFile does; after that, a record that cannot become a
    // flow throws TolvanSession::DecodingError, its position in "flows" put in `failedFlow`.
    // Nothing is left in `flows` on failure. `stop`: see JSONStreamRead::stop.
    TolvanSession decodeFileToFlows(const std::filesystem::path& file, Purpose purpose,
                                    std::vector<std::shared_ptr<Flow>>& flows, std::size_t& failedFlow,
                                    const std::atomic<bool>* stop = nullptr) const;
    // The rest of the file without its flows, which are skipped unread: they are checked to be
    // JSON and nothing of them is kept, so that this takes memory for the rules, saved filters and
    // inspector state alone, however many and large the flows are. Fails as decodeFile does,
    // except that a file too large for its flows to fit is read all the same.
    TolvanSession decodeFileWithoutFlows(const std::filesystem::path& file, Purpose purpose,
                                         const std::atomic<bool>* stop = nullptr) const;

    TolvanSession::Flow decodeFlow(const JSONValueReader& flow) const;
    // A rule record, its content decoded by its kind (a script compiles).
    TolvanSession::Rule decodeRule(const JSONValueReader& rule) const;
    // Fails as decodeRule does, but compiles no script.
    void checkRule(const JSONValueReader& rule) const;

    // A date field; dates too far from the present to hold are data corrupted.
    static FlowDate date(const JSONValueReader& value);

private:
    // Where flow records go as they are read, instead of into the session.
    struct RecordSink {
        std::function<void()> begin;
        std::function<void(TolvanSession::Flow record)> record;
    };
    TolvanSession decode(const std::function<JSONStreamResult(const JSONStreamRead&)>& readDocument, Purpose purpose,
                         const RecordSink* sink = nullptr) const;
};

const SessionJSONEncoder& sessionJSONEncoder();
const SessionJSONDecoder& sessionJSONDecoder();

} // namespace Quorvel
