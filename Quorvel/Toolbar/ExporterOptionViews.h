#pragma once

class QWidget;

namespace Quorvel {

class Settings;

// The option views of the export panel's formats, each bound to its settings.
namespace ExporterOptionViews {

// "Version:" with the radio buttons "1.1" and "1.2" ("harExportVersion" 0 or 1), and "Include
// binary bodies" ("harExportIncludingBinary"), enabled only for 1.2.
QWidget* makeHARView(Settings& settings);
// "Maintain URL structure" and "Ignore responses with non-2xx statuses".
QWidget* makeBodyView(Settings& settings);
// "Maintain URL structure" and "Separate request and response into 2 files".
QWidget* makeTCPView(Settings& settings);

} // namespace ExporterOptionViews

} // namespace Quorvel
