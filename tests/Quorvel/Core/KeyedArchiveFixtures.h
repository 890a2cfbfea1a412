/*
 * Loads fixtures as binary archive bytes and lets a test look inside an archive without the reader
 * it is testing. An XML fixture is parsed, has its UID dictionaries replaced by real UID nodes and
 * is written out again as binary. ArchiveView then walks such bytes by looking UIDs up in the
 * $objects array. A PlistPtr owns the top node of a tree; plain plist_t nodes taken from it are
 * borrowed and end with it.
 */
#pragma once

// Helpers for tests of keyed archives: fixture files, and direct access to the property list of
// an archive through libplist, independent of the archive reader under test.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <plist/plist.h>

namespace Quorvel::TestFixtures {

// Frees a whole tree, so a PlistPtr may hold only a top node, not a node that some container
// already owns.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

inline std::vector<std::uint8_t> readFixture(const std::string& name) {
    const std::string path = std::string(TOLVAN_SOURCE_DIR) + "/tests/Quorvel/Core/fixtures/" + name;
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("missing fixture " + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The keys of a dictionary, taken before it is changed.
inline std::vector<std::string> keysOf(plist_t dict) {
    std::vector<std::string> keys;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    // A null value marks the end of the dictionary. libplist allocates the keys and the iterator
    // for the caller, so both are freed here, while the values stay with the dictionary.
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter, &key, &value);
        if (!value) {
            free(key);
            break;
        }
        keys.emplace_back(key);
        free(key);
    }
    free(iter);
    return keys;
}

// XML property lists show UIDs as {"CF$UID": n} dictionaries; the binary form has a UID type.
inline void convertUidDictionaries(plist_t node) {
    // The swap is made in the parent, because a node cannot replace itself. A top node that is
    // itself a UID dictionary therefore stays as it is.
    switch (plist_get_node_type(node)) {
    case PLIST_ARRAY:
        for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
            plist_t item = plist_array_get_item(node, i);
            // Only a dictionary whose single entry is CF$UID stands for a UID: {"CF$UID": 5}
            // becomes UID 5, while one with a second key is walked like any other dictionary.
            plist_t uid = plist_get_node_type(item) == PLIST_DICT && plist_dict_get_size(item) == 1 ? plist_dict_get_item(item, "CF$UID") : nullptr;
            if (uid) {
                // Setting the item frees the old dictionary, and uid with it, so the number has to
                // be read out first.
                std::uint64_t value = 0;
                plist_get_uint_val(uid, &value);
                plist_array_set_item(node, plist_new_uid(value), i);
            } else {
                convertUidDictionaries(item);
            }
        }
        break;
    case PLIST_DICT: {
        // Works from a copy of the keys, since replacing items under an open libplist iterator
        // would change what it walks over.
        for (const std::string& key : keysOf(node)) {
            plist_t item = plist_dict_get_item(node, key.c_str());
            plist_t uid = plist_get_node_type(item) == PLIST_DICT && plist_dict_get_size(item) == 1 ? plist_dict_get_item(item, "CF$UID") : nullptr;
            if (uid) {
                std::uint64_t value = 0;
                plist_get_uint_val(uid, &value);
                plist_dict_set_item(node, key.c_str(), plist_new_uid(value));
            } else {
                convertUidDictionaries(item);
            }
        }
        break;
    }
    default: break;
    }
}

inline std::vector<std::uint8_t> toBinary(plist_t node) {
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &bytes, &length);
    std::vector<std::uint8_t> result(bytes, bytes + length);
    plist_to_bin_free(bytes);
    return result;
}

inline PlistPtr parseBinary(const std::vector<std::uint8_t>& bytes) {
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &node);
    // Failure shows as a node that is still null; the return value is not looked at.
    if (!node) throw std::runtime_error("not a binary property list");
    return PlistPtr(node);
}

inline PlistPtr parseXml(const std::vector<std::uint8_t>& bytes) {
    plist_t node = nullptr;
    plist_from_xml(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &node);
    if (!node) throw std::runtime_error("not an XML property list");
    convertUidDictionaries(node);
    return PlistPtr(node);
}

// A fixture as the binary archive the program reads: XML fixtures are converted, ".bplist" files
// are taken as they are.
inline std::vector<std::uint8_t> fixtureArchive(const std::string& name) {
    const std::vector<std::uint8_t> bytes = readFixture(name);
    if (name.ends_with(".bplist")) return bytes;
    PlistPtr node = parseXml(bytes);
    return toBinary(node.get());
}

// Navigation of a parsed archive: the entry a UID names, and a keyed object's class name.
struct ArchiveView {
    PlistPtr top;

    explicit ArchiveView(const std::vector<std::uint8_t>& bytes) : top(parseBinary(bytes)) {}

    plist_t objects() const { return plist_dict_get_item(top.get(), "$objects"); }
    plist_t entry(plist_t uidNode) const {
        // The index stays 0 when the node is not a UID, so such a node leads to entry 0 of
        // $objects, the place of $null.
        std::uint64_t index = 0;
        plist_get_uid_val(uidNode, &index);
        return plist_array_get_item(objects(), static_cast<std::uint32_t>(index));
    }
    plist_t root() const { return entry(plist_dict_get_item(plist_dict_get_item(top.get(), "$top"), "root")); }
    plist_t field(plist_t object, const char* key) const { return plist_dict_get_item(object, key); }
    plist_t follow(plist_t object, const char* key) const { return entry(field(object, key)); }
    std::string className(plist_t object) const {
        char* name = nullptr;
        plist_get_string_val(plist_dict_get_item(follow(object, "$class"), "$classname"), &name);
        // libplist hands out an allocated copy of the text, or leaves name null if the node is not
        // a string; free accepts both.
        std::string result = name ? name : "";
        free(name);
        return result;
    }
    std::vector<std::string> classChain(plist_t object) const {
        std::vector<std::string> chain;
        plist_t classes = plist_dict_get_item(follow(object, "$class"), "$classes");
        for (std::uint32_t i = 0; i < plist_array_get_size(classes); ++i) {
            char* name = nullptr;
            plist_get_string_val(plist_array_get_item(classes, i), &name);
            // An entry that is not a string adds an empty name, so that positions in the chain
            // still match those in $classes.
            chain.emplace_back(name ? name : "");
            free(name);
        }
        return chain;
    }
    static std::int64_t integer(plist_t node) {
        // The unsigned getter passes the 64 bits of a negative number through: -42 arrives as 2^64
        // - 42, and the cast makes it -42 again. A node that is not an integer gives 0.
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return static_cast<std::int64_t>(value);
    }
    static std::string string(plist_t node) {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        std::string result = text ? text : "";
        free(text);
        return result;
    }
};

} // namespace Quorvel::TestFixtures
