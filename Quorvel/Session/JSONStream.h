#pragma once

#include "Quorvel/Session/JSONCoding.h"
#include "CoreTolvan/Util/MemoryHeadroom.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel {

// A file whose reading would need more memory than the machine has free: it is refused before
// anything is read, rather than the kernel ending the program halfway.
class FileTooLargeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "needs about 1127 MB of memory, and 581 MB are available": both figures in one unit (GB, or MB
// when one is below 1 GB) and with the digits it takes to tell them apart, so that what is needed
// never reads as what is available.
std::string memoryFiguresText(std::uintmax_t needed, std::uintmax_t available);

// Reading was told to stop (JSONStreamRead::stop): nothing of the document may be used.
class ReadingStopped : public std::runtime_error {
public:
    ReadingStopped() : std::runtime_error("Reading was stopped.") {}
};

// How one document is read in a single pass: the objects from the root along `arrayPath` are
// walked member by member and the array at its end is handed over one element at a time, each
// parsed alone and let go before the next; only the members `keep` names are parsed whole
// besides. Session files and HAR files hold nearly everything in that one array (flows,
// entries), so neither the whole text nor the whole document is ever in memory.
//
// The document must be what parseJSONDocument accepts, with the same errors: text that is not
// JSON anywhere, or nests deeper than maxDepth anywhere (that one first), fails with
// dataCorrupted at the top level. As there, a NUL byte after the document ends the text (a file
// system can leave zeros at the end of a file after a crash); the nesting bound still counts
// what follows it.
struct JSONStreamRead {
    // Keys from the root to the array read element by element, e.g. {"log", "entries"}.
    std::vector<std::string_view> arrayPath;
    // Whether the member `key` of the object at `level` along the path (0: the root) is needed.
    std::function<bool(std::size_t level, std::string_view key)> keep;
    // A member `keep` named, as soon as it is read, before the members after it. Optional.
    std::function<void(std::size_t level, std::string_view key, const nlohmann::json& value)> kept;
    // A member at the array's place begins; a later member of the same name replaces what an
    // earlier one gave, as in a parsed document.
    std::function<void()> arrayBegins;
    // One element, its reader carrying the path to it. The value is the reader's own and is let
    // go after the call: large strings may be moved out of it. The first DecodingError the call
    // throws is kept for the caller and no later element of that array is handed over; the text
    // is still read to its end, since a document that is not JSON fails as such first.
    // None: the elements are skipped, each checked as the parser would and nothing of it kept, so
    // that the reading takes memory for the kept members alone, not for the array.
    std::function<void(nlohmann::json& value, const JSONValueReader& element)> element;
    // Long strings of the elements that are strict Base64 are decoded as they are read and stand
    // in the element as the bytes they stand for (JSONValueReader::isDecodedBase64): a body is
    // held neither as its text nor twice. JSONValueReader reads such a value as the string it
    // was, and its data() hands the bytes over.
    bool bytesInPlace = false;
    std::size_t maxDepth = 512;
    // Memory each element takes later, once handed on, beyond what reading it takes; the memory
    // checks of readJSONFile count it.
    std::size_t laterPerElement = 0;
    // When given and set, a file being read stops at its next piece (every MiB) with
    // ReadingStopped. Set from a signal handler: it is only ever loaded.
    const std::atomic<bool>* stop = nullptr;
};

// What a flow takes once it is in the store and shown (its row, its id in the filters, its place
// in the host tree) beyond what making it took: 600 to 700 bytes for small flows.
inline constexpr std::size_t flowShareOnceAdded = 800;

struct JSONStreamResult {
    // The document with only the kept members and the containers along the path; the array
    // read element by element is an empty array here. A value of another type where a container
    // of the path was expected stands as an empty value of its JSON type, which is all a reader
    // can ask of it.
    nlohmann::json outline;
    std::optional<DecodingError> elementError;
};

JSONStreamResult readJSONStream(std::string_view text, const JSONStreamRead& read);
// The file is read in pieces; throws std::system_error when it cannot be read and
// FileTooLargeError when checkFileFitsInMemory refuses it.
JSONStreamResult readJSONFile(const std::filesystem::path& file, const JSONStreamRead& read);

// How readJSONFile judges whether a file fits in the memory available (memoryHeadroom: what the
// kernel counts as available, within the limits of the program's control groups). Before reading,
// the file must leave room for three quarters of its size, what its bodies take once decoded from
// Base64 (a session of large bodies takes about that and no more). While reading, between
// elements, what the elements keep per byte of their text (flows of large bodies about 0.8, many
// small flows about 4), measured from the first measurement on (which may hold what the first
// elements leave to be made once), is carried over the rest of the file with a tenth again,
// with room for one element in the making and for what each element takes later: files that will
// not fit are stopped early, and files that fit are read (when the elements are skipped, only the
// kept members count, and there is no check before reading). Either check throws FileTooLargeError
// naming what reading the file takes in all and what there is for it, both counted from the
// reading's start, so that one file gets one figure whatever the program held before. This
// function is the first check, for a file of `size` bytes; it answers the headroom it found, which
// the reading starts from.
std::uintmax_t checkFileFitsInMemory(std::uintmax_t size);

// Calls releaseFreedMemory when it goes. Declared ahead of what a large read fills, so that a read
// refused or failing halfway gives back what it had made, as one that succeeds does.
class FreedMemoryRelease {
public:
    FreedMemoryRelease() = default;
    FreedMemoryRelease(const FreedMemoryRelease&) = delete;
    FreedMemoryRelease& operator=(const FreedMemoryRelease&) = delete;
    ~FreedMemoryRelease() { CoreTolvan::releaseFreedMemory(); }
};

} // namespace Quorvel
