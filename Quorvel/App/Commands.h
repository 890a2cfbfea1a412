#pragma once

#include <QString>

namespace Quorvel {

// The names of commands that several parts of the window send or perform, spelt like the actions
// they stand for, so a menu, a button and the target that performs them cannot drift apart.
namespace Commands {

inline const QString clearFlows = QStringLiteral("clearFlows:");
inline const QString performFindPanelAction = QStringLiteral("performFindPanelAction:");
// The find bar's next and previous match; only a view with a find bar performs them.
inline const QString findNext = QStringLiteral("findNext:");
inline const QString findPrevious = QStringLiteral("findPrevious:");
inline const QString toggleProxyRecording = QStringLiteral("toggleProxyRecording:");
inline const QString toggleProxyListening = QStringLiteral("toggleProxyListening:");
inline const QString composeNewFlow = QStringLiteral("composeNewFlow:");
inline const QString editAndReplay = QStringLiteral("editAndReplay:");
inline const QString replay = QStringLiteral("replay:");
inline const QString deleteFlows = QStringLiteral("delete:");
inline const QString showIpAddressList = QStringLiteral("showIpAddressList:");
inline const QString terminate = QStringLiteral("terminate:");
inline const QString showWelcomeWindow = QStringLiteral("showWelcomeWindow:");
inline const QString showCredits = QStringLiteral("showCredits:");
inline const QString openWebsiteLink = QStringLiteral("openWebsiteLink:");
inline const QString newUserFilter = QStringLiteral("newUserFilter:");
inline const QString newRule = QStringLiteral("newRule:");
// Followed by a rule kind's code: the command that opens the editor of a new rule of that kind.
inline const QString newRulePrefix = QStringLiteral("tolvan.newRule.");
inline const QString toggleRule = QStringLiteral("toggleRule:");
inline const QString importRules = QStringLiteral("importRules:");
inline const QString exportAllRules = QStringLiteral("exportAllRules:");
inline const QString exportSelectedRules = QStringLiteral("exportSelectedRules:");
inline const QString toggleExportPopover = QStringLiteral("toggleExportPopover:");
inline const QString toggleStatisticsPopover = QStringLiteral("toggleStatisticsPopover:");
inline const QString copy = QStringLiteral("copy:");
inline const QString checkForUpdates = QStringLiteral("checkForUpdates:");
inline const QString handleFilterCellAction = QStringLiteral("handleFilterCellAction:");
inline const QString toggleInspector = QStringLiteral("toggleInspector:");
inline const QString sendRequest = QStringLiteral("sendRequest:");
inline const QString breakpointContinue = QStringLiteral("breakpointContinue:");
inline const QString breakpointAbort = QStringLiteral("breakpointAbort:");

} // namespace Commands

} // namespace Quorvel
