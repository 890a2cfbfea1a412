#include "CoreTolvan/Util/Bundle.h"

#include "CoreTolvan/Util/BundleTable.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace CoreTolvan {

namespace {

const std::unordered_map<std::string_view, std::string_view>& index() {
    static const auto* map = [] {
        auto* m = new std::unordered_map<std::string_view, std::string_view>();
        for (std::size_t i = 0; i < detail::bundleEntryCount; ++i) {
            const auto& e = detail::bundleEntries[i];
            m->emplace(e.key, std::string_view(reinterpret_cast<const char*>(e.begin),
                                               static_cast<std::size_t>(e.end - e.begin)));
        }
        return m;
    }();
    return *map;
}

std::string trimSlashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

} // namespace

std::optional<std::string_view> Bundle::dataAtPath(std::string_view path) {
    const auto& map = index();
    auto it = map.find(path);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string_view> Bundle::data(std::string_view name, std::string_view type, std::string_view folder) {
    std::string key = trimSlashes(folder);
    if (!key.empty()) key += '/';
    key += name;
    if (!type.empty()) {
        key += '.';
        key += type;
    }
    return dataAtPath(key);
}

std::vector<std::string> Bundle::entries(std::string_view folder) {
    std::string prefix = trimSlashes(folder);
    if (!prefix.empty()) prefix += '/';
    std::vector<std::string> names;
    for (const auto& [key, bytes] : index()) {
        (void)bytes;
        if (key.size() <= prefix.size() || key.substr(0, prefix.size()) != prefix) continue;
        auto rest = key.substr(prefix.size());
        names.emplace_back(rest.substr(0, rest.find('/')));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::string> Bundle::allPaths() {
    std::vector<std::string> keys;
    for (const auto& [key, bytes] : index()) {
        (void)bytes;
        keys.emplace_back(key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::optional<std::string> Bundle::shortVersion() {
#ifdef TOLVAN_SHORT_VERSION
    return std::string(TOLVAN_SHORT_VERSION);
#else
    return std::nullopt;
#endif
}

std::string_view Bundle::name() {
    return "Tolvan";
}

} // namespace CoreTolvan
