/*
 * Moves sidebar rules to and from a JSON rules file. Export turns each item into a session rule
 * record, empties its flow ids and writes the encoded text in one atomic step. Import reads and
 * decodes the whole file before it builds items, and touches the container only in its last call,
 * so a failure on the way leaves the rules unchanged.
 */
#include "Quorvel/App/ExportedRules.h"

#include "CoreTolvan/Util/AtomicFile.h"
#include "Quorvel/Session/SessionJSONCoding.h"

namespace Quorvel {

std::string ExportedRules::encode() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& rule : rules) list.push_back(sessionJSONEncoder().encodeRule(rule));
    return dumpJSONDocument({{"version", "1.0"}, {"rules", std::move(list)}});
}

ExportedRules ExportedRules::decode(std::span<const std::uint8_t> bytes) {
    const nlohmann::json document = parseJSONDocument(bytes);
    const JSONValueReader root(document);
    // An array gets a type mismatch error of its own; a scalar such as 3 falls to the next check
    // and counts as corrupted data.
    if (document.is_array()) root.failTypeMismatch("Dictionary<String, Any>");
    if (!document.is_object()) root.fail(DecodingError::Kind::dataCorrupted, "The given data was not a JSON object.");
    ExportedRules file;
    for (const auto& rule : root.required("rules").elements()) file.rules.push_back(sessionJSONDecoder().decodeRule(rule));
    return file;
}

void ExportedRules::exportRules(const UserRuleContainer::Items& items, const std::filesystem::path& file) {
    ExportedRules exported;
    for (const auto& item : items) {
        TolvanSession::Rule rule = UserRuleContainer::ruleRecord(*item);
        rule.flowIds.clear();
        exported.rules.push_back(std::move(rule));
    }
    CoreTolvan::writeFileAtomically(file, exported.encode(), CoreTolvan::FileMode::usersFile());
}

void ExportedRules::importRules(UserRuleContainer& container, const std::filesystem::path& file,
                                bool preserveExistingRules) {
    const ExportedRules imported = decode(CoreTolvan::readWholeFile(file, maximumFileSize));
    UserRuleContainer::Items items = preserveExistingRules ? container.children() : UserRuleContainer::Items{};
    // Nothing compares the two lists, so a rule found in both is handed over twice.
    for (const auto& rule : imported.rules) items.push_back(UserRuleContainer::makeItem(rule));
    container.replaceItems(std::move(items));
}

} // namespace Quorvel
