#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvel {

// How the JSON tree viewer opens a body; stored as its raw value.
enum class JsonViewAutoExpansion : std::int64_t { topOnly = 0, recursively = 1, none = 2 };

// What quitting does with the flows; stored as its raw value.
enum class AutosaveSession : std::int64_t { ask = 0, never = 1, always = 2 };

// A settings key paired with the type its value is read as.
template <typename T>
struct DefaultsKey {
    using Value = T;
    std::string_view name;
};

namespace DefaultsKeys {

inline constexpr DefaultsKey<bool> autoFormatCode{"autoFormatCode"};
inline constexpr DefaultsKey<bool> highlightCode{"highlightCode"};
inline constexpr DefaultsKey<std::optional<JsonViewAutoExpansion>> jsonViewAutoExpansion{"jsonViewAutoExpansion"};
// Ports are read through the checked `Settings::listenPort` and `Settings::upstreamPort`.
inline constexpr DefaultsKey<std::int64_t> proxyListenPort{"proxyListenPort"};
inline constexpr DefaultsKey<bool> proxyIgnoreTunneling{"proxyIgnoreTunneling"};
inline constexpr DefaultsKey<std::string> proxyUpstreamHost{"proxyUpstreamHost"};
inline constexpr DefaultsKey<std::int64_t> proxyUpstreamPort{"proxyUpstreamPort"};
inline constexpr DefaultsKey<bool> proxyUpstreamEnabled{"proxyUpstreamEnabled"};
inline constexpr DefaultsKey<bool> proxyVerifyUpstreamCert{"proxyVerifyUpstreamCert"};
inline constexpr DefaultsKey<bool> proxyAllowRemoteClients{"proxyAllowRemoteClients"};
inline constexpr DefaultsKey<bool> proxyStreamVideoAudio{"proxyStreamVideoAudio"};
// Megabytes; the threshold in bytes is read through `Settings::streamThresholdBytes`.
inline constexpr DefaultsKey<double> proxyStreamMB{"proxyStreamMB"};
// Not in the preferences and not registered: seconds an idle upstream connection is kept, which
// may only shorten the engine's two minutes (to watch connections go without waiting for them).
inline constexpr DefaultsKey<std::int64_t> proxyKeptConnectionIdleSeconds{"proxyKeptConnectionIdleSeconds"};
// Saved filters of earlier versions, as a keyed archive; moved into the session once and removed.
inline constexpr DefaultsKey<std::optional<std::vector<std::uint8_t>>> filters{"filters"};
inline constexpr DefaultsKey<std::optional<AutosaveSession>> autosaveSession{"autosaveSession"};
inline constexpr DefaultsKey<std::optional<bool>> suppressGuideAlert{"suppressGuideAlert"};

inline constexpr DefaultsKey<std::int64_t> harExportVersion{"harExportVersion"};
inline constexpr DefaultsKey<bool> harExportIncludingBinary{"harExportIncludingBinary"};
inline constexpr DefaultsKey<bool> bodyExportMaintainURLStructure{"bodyExportMaintainURLStructure"};
inline constexpr DefaultsKey<bool> bodyExportOnly2xxStatuses{"bodyExportOnly2xxStatuses"};
inline constexpr DefaultsKey<bool> tcpExportSeparateReqRes{"tcpExportSeparateReqRes"};
inline constexpr DefaultsKey<bool> tcpExportMaintainURLStructure{"tcpExportMaintainURLStructure"};
inline constexpr DefaultsKey<std::int64_t> exporterChoice{"exporterChoice"};
// The update feed's https address (empty: no scheduled checks), and when the last check
// succeeded, in seconds since 1970.
inline constexpr DefaultsKey<std::string> updateFeedURL{"updateFeedURL"};
inline constexpr DefaultsKey<std::int64_t> lastUpdateCheck{"lastUpdateCheck"};

// Names under which window and split-view geometry is kept.
inline constexpr std::string_view windowAutosave = "windowAutosave";
inline constexpr std::string_view mainSplitViewAutosave = "mainSplitViewAutosave";
inline constexpr std::string_view messageSplitViewControllerAutosave = "messageSplitViewControllerAutosave";
inline constexpr std::string_view messageInspectorSplitViewControllerAutosave = "messageInspectorSplitViewControllerAutosave";

} // namespace DefaultsKeys

} // namespace Quorvel
