#pragma once

#include "Quorvel/Controllers/Sidebar/UserRule/UserRuleContainer.h"
#include "Quorvel/Session/TolvanSession.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace Quorvel {

// A rules file, "rules.json" by default: {"version": "1.0", "rules": [...]}, its elements the
// session's rule records. Flow ids belong to one run: exported rules carry none.
struct ExportedRules {
    // Larger files are refused unread: rules files are small, and the parsed document takes
    // several times the file's size.
    static constexpr std::size_t maximumFileSize = std::size_t(64) << 20;

    std::string version = "1.0";
    std::vector<TolvanSession::Rule> rules;

    std::string encode() const;
    // Reads only "rules", all or nothing: the first record that does not decode fails the whole
    // file with its DecodingError. "version" is never read.
    static ExportedRules decode(std::span<const std::uint8_t> bytes);

    // Writes the items' records, in the given order and without flow ids, to `file` through the
    // atomic writer, as the user's file (one replaced keeps its mode). Throws std::system_error;
    // the previous file is then left whole.
    static void exportRules(const UserRuleContainer::Items& items, const std::filesystem::path& file);
    // Reads the file (up to maximumFileSize) and sets the container's rules to its rules, after
    // the existing ones when `preserveExistingRules`. Every imported rule starts with no matched flows. Throws
    // std::system_error or DecodingError, and then leaves the rules as they were.
    static void importRules(UserRuleContainer& container, const std::filesystem::path& file, bool preserveExistingRules);
};

} // namespace Quorvel
