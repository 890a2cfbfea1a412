#pragma once

#include <functional>

class QUrl;

namespace Quorvel {

// Runs `launch`, which starts programs with fork() and exec (QProcess, and QDesktopServices
// through it), so that they inherit none of this process's descriptors but standard input, output
// and error. Ours are made close-on-exec; this is for those of libraries (libcurl's wake-up
// socket pairs, its resolver's) and those this process inherited itself.
void launchWithoutOurDescriptors(const std::function<void()>& launch);

// QDesktopServices::openUrl without our descriptors: a browser it starts would keep them, the
// proxy's port among them, for as long as it runs.
bool openUrlExternally(const QUrl& url);

} // namespace Quorvel
